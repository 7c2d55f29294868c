#include "panel/PanelDlg.h"

#include <cerrno>
#include <cstdio>

#include "control/Protocol.h"
#include "link/SerialLink.h"
#include "link/UnitProtocol.h"
#include "panel/StationLink.h"
#include "platform/common/printable.h"

int g_bLinkUp = 0;

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kGreen = RGB(0, 255, 0);
constexpr COLORREF kRed = RGB(255, 0, 0);

constexpr UINT_PTR kStationTimer = 1;

// What the window does not show but the operator may want to know (why the
// server did not switch the unit, why the window works directly again):
// one line on standard error.
void StationNote(const std::string& text)
{
    std::fprintf(stderr, "%s: zorvaned: %s\n", program_invocation_short_name, Printable(text).c_str());
    std::fflush(stderr);
}

} // namespace

BEGIN_MESSAGE_MAP(CPanelDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_AUTO_PORT, OnAutoPort)
    ON_BN_CLICKED(IDC_RX, OnRx)
    ON_BN_CLICKED(IDC_TX, OnTx)
    ON_BN_CLICKED(IDC_STATE, OnState)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CPanelDlg::CPanelDlg(CWnd* pParent) : CDialog(IDD_PANEL, pParent)
{
    m_strLinkState = "";
    m_strPortText = "";
    m_hIcon = AfxGetApp()->LoadIcon(IDI_PANEL);
    m_pStation = std::make_unique<CStationLink>(
        [this](const control::ServerLine& line) { OnStationLine(line); },
        [this](const std::string& reason) { OnStationGone(reason); });
}

// The connection, should the window never have been made, ends with its
// goodbye too.
CPanelDlg::~CPanelDlg() = default;

BOOL CPanelDlg::DestroyWindow()
{
    EndAwaiting();
    m_bWatching = false;
    m_pStation->Leave();
    return CDialog::DestroyWindow();
}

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
    if (m_awaited != Awaited::None)
        return;
    if (AskStation(control::RequestKind::State, Awaited::AutoPort)) {
        m_strLinkState = "USB Idle";
        m_strPortText = "Searching";
        UpdateData(FALSE);
        return;
    }

    CWaitCursor busy;
    CSerialLink link(m_strPortName);

    m_strLinkState = "USB Idle";
    m_strPortText = "Searching";
    UpdateData(FALSE);

    for (int port = 1; port <= 16; ++port) {
        m_strPortName.Format("Com%d", port);
        if (!link.Probe(port))
            continue;

        m_strLinkState = "USB Active";
        m_strPortText = m_strPortName;
        UpdateData(FALSE);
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
    if (m_awaited != Awaited::None)
        return;
    if (!g_bLinkUp) {
        AfxMessageBox("No USB communication", MB_OK);
        return;
    }
    const control::RequestKind kind = command == protocol::kCommandReceive    ? control::RequestKind::Unkey
                                      : command == protocol::kCommandTransmit ? control::RequestKind::Key
                                                                              : control::RequestKind::State;
    if (AskStation(kind, Awaited::Command))
        return;

    CWaitCursor busy;
    BYTE frame[protocol::kFrameLength] = {protocol::kLeadByte, command, protocol::kFillerByte,
                                          protocol::kFillerByte};
    CSerialLink link(m_strPortName);
    if (!link.Open()) {
        AfxMessageBox("Setup failed", MB_OK);
        return;
    }
    link.Exchange(frame);
    link.Close();

    ShowUnitState(frame[protocol::kStateByteIndex]);
}

void CPanelDlg::ShowUnitState(BYTE state)
{
    switch (state) {
    case protocol::kStateReceive:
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

void CPanelDlg::ShowUnitReport(control::UnitReport unit)
{
    switch (unit) {
    case control::UnitReport::Rx:
        ShowUnitState(protocol::kStateReceive);
        break;
    case control::UnitReport::Tx:
        ShowUnitState(protocol::kStateTransmit);
        break;
    case control::UnitReport::Neither:
    case control::UnitReport::Unknown:
        ShowUnitState(0);
        break;
    }
}

BOOL CPanelDlg::AskStation(control::RequestKind kind, Awaited awaited)
{
    control::Request request;
    request.kind = kind;
    std::string error;
    // A connection held from before may have ended unseen (a server that
    // was killed): one made anew says whether a server runs now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool wasConnected = m_pStation->IsConnected();
        if (!m_pStation->Connect(&error)) {
            if (m_pStation->ServerAbsent())
                return FALSE; // no server: the direct way, as always
            LeavePortToStation(error, awaited);
            return TRUE;
        }
        if (!wasConnected)
            m_bWatching = false;
        // A window that found the unit before follows the station from the
        // first request of a new connection on.
        if (g_bLinkUp)
            WatchStation();
        if (m_pStation->Send(request, &error)) {
            m_awaited = awaited;
            m_pBusy = std::make_unique<CWaitCursor>();
            SetTimer(kStationTimer, kStationPatienceMs);
            return TRUE;
        }
        m_bWatching = false;
        if (!wasConnected)
            break;
    }
    LeavePortToStation(error, awaited);
    return TRUE;
}

void CPanelDlg::LeavePortToStation(const std::string& why, Awaited awaited)
{
    // A server that is there, though it takes no request now, may be
    // switching the unit for a station program: working the port beside
    // it could switch the relays under power.
    StationNote(why + "; nothing was sent to the port, the next click asks the server again");
    if (awaited == Awaited::AutoPort) {
        m_strLinkState = "USB Idle";
        m_strPortText = "--------";
        UpdateData(FALSE);
        AfxMessageBox("Com port not found", MB_OK);
    }
}

void CPanelDlg::WatchStation()
{
    if (m_bWatching || !m_pStation->IsConnected())
        return;
    control::Request watch;
    watch.kind = control::RequestKind::Watch;
    std::string error;
    m_bWatching = m_pStation->Send(watch, &error) ? true : false;
}

void CPanelDlg::OnStationLine(const control::ServerLine& line)
{
    if (line.answer) {
        OnStationAnswer(*line.answer);
        return;
    }
    if (!line.event || !m_bWatching)
        return;
    const control::Event& event = *line.event;
    switch (event.kind) {
    case control::EventKind::State:
        ShowUnitReport(event.station.unit);
        break;
    case control::EventKind::Lost:
        ShowUnitReport(control::UnitReport::Unknown);
        break;
    case control::EventKind::FailSafe:
        StationNote("fail-safe: " + event.reason + ": " + event.outcome);
        break;
    case control::EventKind::Found:
    case control::EventKind::Log:
        break;
    }
}

void CPanelDlg::OnStationAnswer(const control::Answer& answer)
{
    if (answer.request == control::RequestKind::Watch) {
        if (answer.outcome != control::Outcome::Done) {
            m_bWatching = false;
            StationNote(std::string("watch ") + control::OutcomeText(answer.outcome) + ": " + answer.reason);
        }
        return;
    }
    // One request is awaited at a time; any other answer is not ours to show.
    if (m_awaited == Awaited::None || answer.request == control::RequestKind::Goodbye)
        return;
    const Awaited awaited = m_awaited;
    EndAwaiting();
    if (awaited == Awaited::AutoPort)
        ShowAutoPortAnswer(answer);
    else
        ShowCommandAnswer(answer);
}

void CPanelDlg::ShowAutoPortAnswer(const control::Answer& answer)
{
    if (answer.outcome != control::Outcome::NoUnit && answer.port) {
        m_strPortName.Format("Com%d", *answer.port);
        m_strLinkState = "USB Active";
        m_strPortText = m_strPortName;
        UpdateData(FALSE);
        g_bLinkUp = 1;
        WatchStation();
        ShowCommandAnswer(answer);
        return;
    }
    if (answer.outcome != control::Outcome::NoUnit)
        StationNote(std::string("state ") + control::OutcomeText(answer.outcome) + ": " + answer.reason);
    m_strLinkState = "USB Idle";
    m_strPortText = "--------";
    UpdateData(FALSE);
    AfxMessageBox("Com port not found", MB_OK);
}

void CPanelDlg::ShowCommandAnswer(const control::Answer& answer)
{
    switch (answer.outcome) {
    case control::Outcome::Done:
    case control::Outcome::NoReply:
        // The cycle's own messages, as the direct way shows them.
        for (const std::string& message : answer.messages)
            AfxMessageBox(message.c_str(), MB_OK);
        ShowUnitReport(answer.outcome == control::Outcome::Done ? answer.unit : control::UnitReport::Neither);
        return;
    case control::Outcome::SetupFailed:
        AfxMessageBox("Setup failed", MB_OK);
        return;
    case control::Outcome::NoUnit:
    case control::Outcome::Superseded:
    case control::Outcome::KeptInTx:
    case control::Outcome::Refused:
    case control::Outcome::Stopping:
    case control::Outcome::Failed:
        break;
    }
    // An outcome the direct way does not have: no box, the unit's state as
    // the server reports it, and the reason for whoever looks.
    StationNote(std::string(control::RequestText(answer.request)) + " " + control::OutcomeText(answer.outcome) +
                ": " + answer.reason);
    ShowUnitReport(answer.unit);
}

void CPanelDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != kStationTimer)
        return;
    KillTimer(kStationTimer);
    if (m_awaited == Awaited::None)
        return;
    // A server that holds an answer back this long is not to be relied on:
    // the connection goes, and with it what the window keyed through it.
    // The server is alive all the same (it may be stopped, or stuck), and
    // may key the unit for a station program at any moment: the port stays
    // its own, and the next click asks it again.
    m_pStation->Drop();
    CString text;
    text.Format("no answer within %u s", kStationPatienceMs / 1000);
    OnStationGone(text.GetString(), "nothing is sent to the port while it runs; the next click asks it again");
}

void CPanelDlg::OnStationGone(const std::string& reason, const char* next)
{
    StationNote(reason + "; " + next);
    m_bWatching = false;
    const Awaited awaited = m_awaited;
    EndAwaiting();
    if (awaited == Awaited::AutoPort) {
        m_strLinkState = "USB Idle";
        m_strPortText = "--------";
        UpdateData(FALSE);
        AfxMessageBox("Com port not found", MB_OK);
    }
}

void CPanelDlg::EndAwaiting()
{
    if (m_awaited == Awaited::None)
        return;
    m_awaited = Awaited::None;
    KillTimer(kStationTimer);
    m_pBusy.reset();
}
