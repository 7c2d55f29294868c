// CPanelDlg: the program's window, a fixed dialog built from template 102.
// It holds the two status texts, the RX and TX indicators, the application
// icon and the port name that the commands use; it moves the status texts
// to and from its controls, draws the icon while minimised and routes the
// clicks of its four command buttons to their handlers.
#pragma once

#include "panel/IndicatorButton.h"
#include "platform/windowing/afxwin.h"
#include "res/resource.h"

// Set to 1 by the first scan that finds the unit; never cleared. The RX,
// TX and State commands go to the unit only once it is set.
extern int g_bLinkUp;

class CPanelDlg : public CDialog {
public:
    // No window yet: the status texts empty, both indicators plain, the
    // application icon loaded.
    explicit CPanelDlg(CWnd* pParent = nullptr);
    ~CPanelDlg() override;

    enum { IDD = IDD_PANEL };

    CString m_strLinkState;  // link-state line, control 1001
    CString m_strPortText;   // port line, control 1002
    CIndicatorButton m_btnRx;
    CIndicatorButton m_btnTx;
    HICON m_hIcon;           // shared, never destroyed
    CString m_strPortName;   // "Com1" ... "Com16", the port the commands open

    // Where an icon of iconExtent pixels starts so that it is centred in
    // clientExtent pixels: (clientExtent - iconExtent + 1) / 2, truncated
    // toward zero (a 20-pixel area and a 32-pixel icon give -5).
    static int CentredIconOrigin(int clientExtent, int iconExtent);

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    // Writes the (empty) texts to the status lines, sets the icon, binds
    // the indicators to controls 1003 and 1004; TRUE puts the focus on "OK".
    BOOL OnInitDialog() override;

    void OnPaint();
    HCURSOR OnQueryDragIcon();

    // Scans Com1 ... Com16 for the unit, shows the result in the status
    // lines and, once found, asks the unit for its state.
    void OnAutoPort();
    // Send the receive, transmit and state commands to the stored port and
    // light the indicator of the state the unit reports.
    void OnRx();
    void OnTx();
    void OnState();

private:
    // One command cycle on m_strPortName: open, exchange, close, then the
    // indicators as the reply's state byte says.
    void SendUnitCommand(BYTE command);

    DECLARE_MESSAGE_MAP()
};
