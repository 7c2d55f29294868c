/*
 * Runs the panel: a scan finds the unit's port, and the command buttons then talk to it through
 * one shared cycle. The scan leaves its result in m_strPortName and g_bLinkUp, which
 * SendUnitCommand reads. Each command opens and closes the port anew, so no port stays open
 * between clicks, and the handlers block until the exchange has ended.
 */
#include "panel/PanelDlg.h"

#include "link/SerialLink.h"
#include "link/UnitProtocol.h"

int g_bLinkUp = 0;

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kGreen = RGB(0, 255, 0);
constexpr COLORREF kRed = RGB(255, 0, 0);

} // namespace

BEGIN_MESSAGE_MAP(CPanelDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_AUTO_PORT, OnAutoPort)
    ON_BN_CLICKED(IDC_RX, OnRx)
    ON_BN_CLICKED(IDC_TX, OnTx)
    ON_BN_CLICKED(IDC_STATE, OnState)
END_MESSAGE_MAP()

CPanelDlg::CPanelDlg(CWnd* pParent) : CDialog(IDD_PANEL, pParent)
{
    m_strLinkState = "";
    m_strPortText = "";
    // The application object must exist before a panel is constructed.
    m_hIcon = AfxGetApp()->LoadIcon(IDI_PANEL);
}

CPanelDlg::~CPanelDlg() = default;

int CPanelDlg::CentredIconOrigin(int clientExtent, int iconExtent)
{
    // The added 1 puts an odd spare pixel before the icon: 37 and 32 give 6 / 2 = 3, leaving 2
    // after it.
    return (clientExtent - iconExtent + 1) / 2;
}

void CPanelDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_LINK_STATE, m_strLinkState);
    DDX_Text(pDX, IDC_PORT_TEXT, m_strPortText);
}

BOOL CPanelDlg::OnInitDialog()
{
    // Comes first because it runs the data exchange that fills the status lines.
    CDialog::OnInitDialog();

    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    m_btnRx.SubclassDlgItem(IDC_RX, this);
    m_btnTx.SubclassDlgItem(IDC_TX, this);

    return TRUE;
}

void CPanelDlg::OnPaint()
{
    // Decided before a CPaintDC exists: constructing one validates the update region, and Default
    // would then find nothing to paint.
    if (!IsIconic()) {
        Default();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    const int x = CentredIconOrigin(rect.right - rect.left, cxIcon);
    const int y = CentredIconOrigin(rect.bottom - rect.top, cyIcon);

    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CPanelDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}

void CPanelDlg::OnAutoPort()
{
    CWaitCursor busy;
    CSerialLink link(m_strPortName);

    m_strLinkState = "USB Idle";
    m_strPortText = "Searching";
    UpdateData(FALSE);

    for (int port = 1; port <= 16; ++port) {
        // Probe renames only the link, so the panel's own name is kept in step here. On a hit it
        // already names the port found, and the lowest answering number wins.
        m_strPortName.Format("Com%d", port);
        if (!link.Probe(port))
            continue;

        m_strLinkState = "USB Active";
        m_strPortText = m_strPortName;
        UpdateData(FALSE);
        // Must precede OnState, which would otherwise report that there is no communication. Probe
        // has closed the port by now, so the exclusive open in OnState can succeed.
        g_bLinkUp = 1;
        OnState();
        return;
    }

    m_strLinkState = "USB Idle";
    m_strPortText = "--------";
    UpdateData(FALSE);
    AfxMessageBox("Com port not found", MB_OK);
}

void CPanelDlg::OnRx()
{
    SendUnitCommand(protocol::kCommandReceive);
}

void CPanelDlg::OnTx()
{
    SendUnitCommand(protocol::kCommandTransmit);
}

void CPanelDlg::OnState()
{
    SendUnitCommand(protocol::kCommandState);
}

void CPanelDlg::SendUnitCommand(BYTE command)
{
    if (!g_bLinkUp) {
        AfxMessageBox("No USB communication", MB_OK);
        return;
    }

    CWaitCursor busy;
    BYTE frame[protocol::kFrameLength] = {protocol::kLeadByte, command, protocol::kFillerByte,
                                          protocol::kFillerByte};
    CSerialLink link(m_strPortName);
    if (!link.Open()) {
        AfxMessageBox("Setup failed", MB_OK);
        // The indicators keep showing the last known state.
        return;
    }
    link.Exchange(frame);
    // Needed explicitly, because the link's destructor leaves the shared handle open.
    link.Close();

    // Without a reply this byte is still the filler 0x55, and after a reply of one or two bytes it
    // is 0, so both cases reach default and put out both indicators.
    switch (frame[protocol::kStateByteIndex]) {
    case protocol::kStateReceive:
        // The other indicator is reset first, so the two are not lit together.
        m_btnTx.ResetColors();
        m_btnRx.SetColors(kWhite, kGreen);
        break;
    case protocol::kStateTransmit:
        m_btnRx.ResetColors();
        m_btnTx.SetColors(kWhite, kRed);
        break;
    default:
        m_btnRx.ResetColors();
        m_btnTx.ResetColors();
        break;
    }
}
