// CPanelDlg: the program's window, a fixed dialog built from template 102.
// It holds the two status texts, the RX and TX indicators, the application
// icon and the port name that the commands use; it moves the status texts
// to and from its controls, draws the icon while minimised and routes the
// clicks of its four command buttons to their handlers.
//
// While zorvaned runs, its control socket is the station's one controller
// of the unit, and the commands go to it instead of the port (StationLink):
// each click sends a request and the answer comes through the message loop,
// under the busy cursor all the while; a click on a command button while an
// answer is awaited does nothing. After Auto Port has found the unit the
// window watches the station, and its indicators follow every change of the
// unit's state, whoever made it. A connection is tried at every click that
// has none. When no server runs (nothing at the socket's path, or a socket
// nobody listens on), the commands work on the port directly, as they
// always did. A server that runs but cannot be reached, that does not take
// the request, or that leaves its answer awaited longer than the patience
// (stopped, or stuck) may be switching the unit for a station program all
// the same: the window leaves the port to it and sends nothing, and the
// next click asks the server again.
#pragma once

#include <memory>
#include <string>

#include "panel/IndicatorButton.h"
#include "platform/windowing/afxwin.h"
#include "res/resource.h"

// Set to 1 by the first scan that finds the unit; never cleared. The RX,
// TX and State commands go to the unit only once it is set.
extern int g_bLinkUp;

class CStationLink;
class CWaitCursor;
namespace control {
struct Answer;
struct ServerLine;
enum class RequestKind;
enum class UnitReport;
} // namespace control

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

    // Ends the connection to the server with a goodbye first, so that the
    // window's end leaves the unit as it is, as it always did; an answer
    // still awaited is not shown.
    BOOL DestroyWindow() override;

    // Where an icon of iconExtent pixels starts so that it is centred in
    // clientExtent pixels: (clientExtent - iconExtent + 1) / 2, truncated
    // toward zero (a 20-pixel area and a 32-pixel icon give -5).
    static int CentredIconOrigin(int clientExtent, int iconExtent);

    // How long an answer of the server is awaited before the connection is
    // given up: a State cycle with a silent unit takes about 1.5 s.
    static constexpr UINT kStationPatienceMs = 5000;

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
    // The server's answer did not come within the patience.
    void OnTimer(UINT_PTR nIDEvent);

private:
    enum class Awaited { None, AutoPort, Command };

    // One command cycle on m_strPortName: open, exchange, close, then the
    // indicators as the reply's state byte says. Through the server instead
    // when one answers.
    void SendUnitCommand(BYTE command);
    // The indicators for a unit's state byte: 'R' RX green, 'T' TX red,
    // anything else both plain.
    void ShowUnitState(BYTE state);
    void ShowUnitReport(control::UnitReport unit);

    // Sends the request to the server when one runs, and awaits its
    // answer; FALSE when none runs (the command then goes directly). A
    // server that runs but cannot be reached now, or that ends the
    // connection as the request goes, is left the port: TRUE, with nothing
    // sent (Auto Port then finds no port).
    BOOL AskStation(control::RequestKind kind, Awaited awaited);
    // A server runs but took no request: nothing is done, the reason goes
    // to standard error, and Auto Port finds no port.
    void LeavePortToStation(const std::string& why, Awaited awaited);
    // Asks for the station's events when not watching yet.
    void WatchStation();
    void OnStationLine(const control::ServerLine& line);
    void OnStationAnswer(const control::Answer& answer);
    void ShowAutoPortAnswer(const control::Answer& answer);
    void ShowCommandAnswer(const control::Answer& answer);
    // The connection has ended (reason for standard error, with what the
    // next click does); an awaited answer will not come.
    void OnStationGone(const std::string& reason,
                       const char* next = "commands go to the port directly from the next click");
    void EndAwaiting();

    std::unique_ptr<CStationLink> m_pStation;
    Awaited m_awaited = Awaited::None;
    std::unique_ptr<CWaitCursor> m_pBusy; // while an answer is awaited
    bool m_bWatching = false;

    DECLARE_MESSAGE_MAP()
};
