// The window as a client of zorvaned: the real dialog on the offscreen
// platform against the built zorvaned on a simulated unit. Auto Port,
// RX, TX and State go to the server while it runs, each answer comes
// through the message loop under the busy cursor, and after Auto Port the
// indicators follow every change of the unit's state, a key from rigctl
// included. When the server stops answering or goes, the next click works
// on the port directly.
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "control/ControlClient.h"
#include "control/SocketPath.h"
#include "panel/PanelDlg.h"
#include "platform/common/file_descriptor.h"
#include "platform/serial/serial.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"
#include "tests/panel/panel_window.h"
#include "tests/support/output_capture.h"
#include "tests/support/station_server.h"

#ifndef ZORVANED_PATH
#error "ZORVANED_PATH must name the built zorvaned"
#endif
#ifndef ZORVANE_RIGCTL
#error "ZORVANE_RIGCTL must name Hamlib's rigctl"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using paneltest::Look;

CWinApp g_testApp;

// How long a test waits for what the server and the window do: generous,
// as on a busy machine; a condition that holds ends the wait at once.
constexpr int kWaitMs = 20000;

// How the log names this program as a control client: its name and id.
std::string ControlClientName()
{
    return "panel_test[" + std::to_string(::getpid()) + "]";
}

// The command frames (FA c 55 55) among the bytes, as their command bytes.
std::string Commands(const std::vector<std::uint8_t>& bytes)
{
    std::string commands;
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4)
        if (bytes[i] == 0xFA)
            commands += static_cast<char>(bytes[i + 1]);
    return commands;
}

class PanelStationTest : public paneltest::PanelWindowTest {
protected:
    void SetUp() override
    {
        PanelWindowTest::SetUp();
        m_stderr = std::make_unique<testsupport::OutputCapture>(2);
    }

    void TearDown() override
    {
        Notes(); // standard error back in place
        if (m_server)
            m_server->Signal(SIGCONT);
        m_server.reset();
        PanelWindowTest::TearDown();
    }

    // zorvaned on the unit of Com3, asking the unit nothing on its own
    // unless the test wants its poll: what the unit receives is then the
    // window's doing alone.
    void StartServer(std::vector<std::string> extra = {"--port", "Com3", "--poll", "0"})
    {
        m_server = std::make_unique<testsupport::StationServer>(ZORVANED_PATH, extra);
        ASSERT_TRUE(m_server->Ready()) << m_server->Error();
    }

    // zorvaned with a ports directory whose one entry, Com1, is no device:
    // it scans, and finds no unit.
    void StartServerWithoutUnit()
    {
        const std::string file = m_ports.Root() + "/not-a-device";
        ASSERT_TRUE(std::ofstream(file).good());
        ASSERT_TRUE(m_ports.Link(1, file));
        ASSERT_NO_FATAL_FAILURE(StartServer({"--poll", "0"}));
    }

    // That many boxes have been shown, and the last has closed: the
    // handler that showed it has gone on to its end.
    bool BoxesClosed(std::size_t count) const
    {
        return m_shown.size() >= count && QApplication::activeModalWidget() == nullptr;
    }

    static bool Busy()
    {
        return QGuiApplication::overrideCursor() && QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
    }

    // Runs the message loop until the answer awaited has been shown.
    void WaitForTheAnswer() { ASSERT_TRUE(QTest::qWaitFor([] { return !Busy(); }, kWaitMs)) << "no answer shown"; }

    // Auto Port through the server, on a unit in that state.
    void FindTheUnit(Look rx, Look tx)
    {
        Click(IDC_AUTO_PORT);
        WaitForTheAnswer();
        ASSERT_EQ(Text(IDC_LINK_STATE), "USB Active");
        ASSERT_EQ(Text(IDC_PORT_TEXT), "Com3");
        ASSERT_EQ(g_bLinkUp, 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return LooksAre(rx, tx); }, kWaitMs));
    }

    testsupport::ProgramResult Rigctl(const std::vector<std::string>& command)
    {
        return testsupport::Rigctl(ZORVANE_RIGCTL, *m_server, command);
    }

    // What the window wrote to standard error so far (once: it ends the
    // capture).
    std::string Notes()
    {
        if (!m_stderr)
            return m_notes;
        m_notes = m_stderr->Finish();
        m_stderr.reset();
        return m_notes;
    }

    std::unique_ptr<testsupport::StationServer> m_server;

private:
    std::unique_ptr<testsupport::OutputCapture> m_stderr;
    std::string m_notes;
};

TEST_F(PanelStationTest, AutoPortShowsTheServersPortAndTheUnitsStateWithoutScanning)
{
    sim::SimulatedUnit& unit = StartUnit(3, {}, 'T');
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::size_t before = unit.Received().size();

    Click(IDC_AUTO_PORT);
    EXPECT_TRUE(Busy()) << "no busy cursor while the answer is awaited";
    EXPECT_EQ(Text(IDC_LINK_STATE), "USB Idle");
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Searching");
    WaitForTheAnswer();

    EXPECT_EQ(Text(IDC_LINK_STATE), "USB Active");
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Com3");
    EXPECT_EQ(m_dlg.m_strPortName, CString("Com3"));
    EXPECT_EQ(g_bLinkUp, 1);
    ExpectLooks(Look::Plain, Look::Red);
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    const std::vector<std::uint8_t> received = unit.Received();
    EXPECT_EQ(Commands({received.begin() + static_cast<std::ptrdiff_t>(before), received.end()}), "S")
        << "one State cycle by the server, no scan by the window";
    EXPECT_TRUE(m_server->LogHas("control client " + ControlClientName())) << m_server->Log();
    EXPECT_EQ(Notes(), "");
}

TEST_F(PanelStationTest, AutoPortWhenTheServerHasNoUnitSaysComPortNotFound)
{
    ASSERT_NO_FATAL_FAILURE(StartServerWithoutUnit());
    Click(IDC_AUTO_PORT);
    WaitForTheAnswer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return BoxesClosed(1); }, kWaitMs));
    EXPECT_EQ(Texts(), std::vector<std::string>{"Com port not found"});
    EXPECT_EQ(Text(IDC_LINK_STATE), "USB Idle");
    EXPECT_EQ(Text(IDC_PORT_TEXT), "--------");
    EXPECT_EQ(g_bLinkUp, 0);
    ExpectLooks(Look::Plain, Look::Plain);
}

struct CommandCase {
    const char* situation;
    int id;
    std::uint8_t stateBefore;
    char frame;   // the command the unit receives from the server
    std::uint8_t stateAfter;
    Look rx, tx;
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.situation; }

class StationCommandTest : public PanelStationTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(StationCommandTest, GoesThroughTheServerAndShowsTheUnitsState)
{
    const CommandCase& c = GetParam();
    sim::SimulatedUnit& unit = StartUnit(3, {}, c.stateBefore);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(FindTheUnit(c.stateBefore == 'R' ? Look::Green : Look::Plain, c.stateBefore == 'T' ? Look::Red : Look::Plain));
    const std::size_t before = unit.Received().size();
    const std::size_t mark = m_server->LogMark();

    // The answer may already be shown as Click lets the loop run (the
    // busy cursor while it is awaited is shown with a server that holds
    // its answer back): wait for it either way.
    Click(c.id);
    WaitForTheAnswer();

    ExpectLooks(c.rx, c.tx);
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    EXPECT_EQ(unit.State(), c.stateAfter);
    const std::vector<std::uint8_t> received = unit.Received();
    const std::string commands = Commands({received.begin() + static_cast<std::ptrdiff_t>(before), received.end()});
    EXPECT_NE(commands.find(c.frame), std::string::npos) << commands;
    if (c.frame != 'S') {
        EXPECT_TRUE(m_server->WaitForLog(ControlClientName(), 10s, mark))
            << "the server's log does not name the window for its command:\n" << m_server->Log();
    }
    EXPECT_EQ(Notes(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, StationCommandTest, ::testing::Values(
    CommandCase{"TX", IDC_TX, 'R', 'T', 'T', Look::Plain, Look::Red},
    CommandCase{"RX", IDC_RX, 'T', 'R', 'R', Look::Green, Look::Plain},
    CommandCase{"State", IDC_STATE, 'R', 'S', 'R', Look::Green, Look::Plain}),
    [](const auto& info) { return std::string(info.param.situation); });

TEST_F(PanelStationTest, TheIndicatorsFollowAKeyFromRigctl)
{
    StartUnit(3, {}, 'R');
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(FindTheUnit(Look::Green, Look::Plain));

    const testsupport::ProgramResult keyed = Rigctl({"T", "1"});
    ASSERT_EQ(keyed.exitCode, 0) << keyed.out;
    ASSERT_EQ(keyed.out.find("error"), std::string::npos) << keyed.out;
    EXPECT_TRUE(QTest::qWaitFor([&] { return LooksAre(Look::Plain, Look::Red); }, kWaitMs))
        << "the TX indicator did not follow the key\n" << m_server->Log();

    const testsupport::ProgramResult unkeyed = Rigctl({"T", "0"});
    ASSERT_EQ(unkeyed.out.find("error"), std::string::npos) << unkeyed.out;
    EXPECT_TRUE(QTest::qWaitFor([&] { return LooksAre(Look::Green, Look::Plain); }, kWaitMs))
        << "the RX indicator did not follow the unkey";
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    EXPECT_FALSE(Busy());
}

TEST_F(PanelStationTest, ALostUnitShowsBothIndicatorsPlain)
{
    StartUnit(3, {}, 'T');
    ASSERT_NO_FATAL_FAILURE(StartServer({"--port", "Com3", "--poll", "1"}));
    ASSERT_NO_FATAL_FAILURE(FindTheUnit(Look::Plain, Look::Red));
    m_units.clear(); // unplugged: the server's poll finds it gone
    EXPECT_TRUE(QTest::qWaitFor([&] { return LooksAre(Look::Plain, Look::Plain); }, kWaitMs));
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
}

// State, so that nothing the server does after the cycle (an RX of its own
// after a key without a reply) changes what the station reports.
TEST_F(PanelStationTest, ASilentUnitShowsTheCyclesMessageThenBothPlain)
{
    sim::SimulatedUnit& unit = StartUnit(3, {}, 'R');
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(FindTheUnit(Look::Green, Look::Plain));
    sim::Behaviour silent;
    silent.silent = true;
    unit.SetBehaviour(silent);

    Click(IDC_STATE);
    WaitForTheAnswer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return BoxesClosed(1); }, kWaitMs));
    EXPECT_EQ(Texts(), std::vector<std::string>{"Read length failed: RC=1 Bytes read=0"});
    EXPECT_EQ(m_shown.front().icon, QMessageBox::Warning);
    EXPECT_TRUE(m_shown.front().okOnly);
    ExpectLooks(Look::Plain, Look::Plain);
}

TEST_F(PanelStationTest, APortTheServerCannotOpenSaysSetupFailed)
{
    StartUnit(3, {}, 'T');
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(FindTheUnit(Look::Plain, Look::Red));

    // Another program holds the port.
    HANDLE other = CreateFileA("\\\\.\\Com3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    Click(IDC_RX);
    WaitForTheAnswer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return BoxesClosed(1); }, kWaitMs));
    CloseHandle(other);
    ExpectLooks(Look::Plain, Look::Red);
    EXPECT_EQ(Texts(), std::vector<std::string>{"Setup failed"});
    EXPECT_EQ(Text(IDC_LINK_STATE), "USB Active");
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Com3");
}

// An outcome the direct way does not have opens no box: the indicators
// show what the server reports of the unit, and the reason goes to
// standard error.
TEST_F(PanelStationTest, NoUnitBehindTheServerOpensNoBox)
{
    ASSERT_NO_FATAL_FAILURE(StartServerWithoutUnit());
    g_bLinkUp = 1; // as after an earlier Auto Port that found the unit
    for (int id : {IDC_RX, IDC_TX, IDC_STATE}) {
        SCOPED_TRACE(id);
        Click(id);
        WaitForTheAnswer();
        ExpectLooks(Look::Plain, Look::Plain);
    }
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    const std::string notes = Notes();
    for (const char* request : {"unkey no-unit: ", "key no-unit: ", "state no-unit: "})
        EXPECT_NE(notes.find(request), std::string::npos) << request << " not in:\n" << notes;
}

TEST_F(PanelStationTest, ClicksWhileAnAnswerIsAwaitedDoNothingAndTheWindowStaysAlive)
{
    sim::SimulatedUnit& unit = StartUnit(3, {}, 'R');
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(FindTheUnit(Look::Green, Look::Plain));
    sim::Behaviour slow;
    slow.delay = 500ms;
    unit.SetBehaviour(slow);
    const std::size_t before = unit.Received().size();

    Click(IDC_TX);
    ASSERT_TRUE(Busy());
    // The window's thread is free while it waits: a timer runs, and the
    // other buttons take their clicks (and do nothing).
    bool timerRan = false;
    bool busyWhenItRan = false;
    QTimer::singleShot(0, [&] {
        timerRan = true;
        busyWhenItRan = Busy();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return timerRan; }, kWaitMs));
    EXPECT_TRUE(busyWhenItRan) << "the answer came before the timer ran: the window waited on it";
    for (int id : {IDC_RX, IDC_STATE, IDC_AUTO_PORT, IDC_TX})
        Click(id);
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Com3") << "Auto Port ran while an answer was awaited";
    WaitForTheAnswer();

    ExpectLooks(Look::Plain, Look::Red);
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    const std::vector<std::uint8_t> received = unit.Received();
    EXPECT_EQ(Commands({received.begin() + static_cast<std::ptrdiff_t>(before), received.end()}), "T")
        << "a click while the answer was awaited went to the unit";
}

// A server that does not answer is alive all the same (its socket still
// takes connections): it may be keying the unit for a station program
// right now, so the window never works the port behind its back. The next
// click asks the server again, and the unit hears nothing from the window.
TEST_F(PanelStationTest, AServerThatDoesNotAnswerIsGivenUpAndTheNextClickAsksItAgain)
{
    sim::SimulatedUnit& unit = StartUnit(3, {}, 'R');
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(FindTheUnit(Look::Green, Look::Plain));
    ASSERT_TRUE(m_server->Signal(SIGSTOP));

    const std::size_t before = unit.Received().size();
    const auto clicked = Clock::now();
    Click(IDC_TX);
    ASSERT_TRUE(Busy());
    WaitForTheAnswer();
    EXPECT_GE(Clock::now() - clicked, std::chrono::milliseconds(CPanelDlg::kStationPatienceMs))
        << "given up before the patience ran out";
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    ExpectLooks(Look::Green, Look::Plain);

    // The server is still stopped: the next click waits for it again.
    Click(IDC_RX);
    EXPECT_TRUE(Busy()) << "the click did not go to the server";
    WaitForTheAnswer();
    EXPECT_EQ(unit.Received().size(), before) << "the window worked the port of a live server";
    EXPECT_EQ(unit.State(), 'R');
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    ExpectLooks(Look::Green, Look::Plain);

    // Once it goes on, it carries out what the two connections given up
    // had asked and undoes their key; after that the window works through
    // it again.
    ASSERT_TRUE(m_server->Signal(SIGCONT));
    for (const char* client : {"(client 1)", "(client 2)"})
        ASSERT_TRUE(m_server->WaitForLog(std::string("disconnected ") + client, 10s)) << m_server->Log();
    control::ControlClient settled;
    std::string error;
    ASSERT_TRUE(settled.Connect(control::DefaultSocketPath(), &error)) << error;
    control::Request state;
    state.kind = control::RequestKind::State;
    ASSERT_TRUE(settled.Ask(state, 10s, &error)) << error;
    settled.Close(true);
    Click(IDC_TX);
    WaitForTheAnswer();
    ExpectLooks(Look::Plain, Look::Red);
    EXPECT_EQ(unit.State(), 'T') << m_server->Log();
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    const std::string notes = Notes();
    EXPECT_NE(notes.find("no answer within 5 s"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("go to the port directly"), std::string::npos) << notes;
}

// A server that goes while Auto Port awaits its answer ends the search at
// once, as one that found nothing, without waiting out the patience.
TEST_F(PanelStationTest, AServerGoneWhileAutoPortAwaitsItsAnswerEndsTheSearch)
{
    sim::SimulatedUnit& unit = StartUnit(3, {}, 'R');
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(m_server->Signal(SIGSTOP));
    Click(IDC_AUTO_PORT);
    ASSERT_TRUE(Busy());
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Searching");
    ASSERT_TRUE(m_server->Signal(SIGKILL));
    ASSERT_TRUE(m_server->WaitFor(10s));

    WaitForTheAnswer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return BoxesClosed(1); }, kWaitMs));
    EXPECT_EQ(Texts(), std::vector<std::string>{"Com port not found"});
    EXPECT_EQ(Text(IDC_LINK_STATE), "USB Idle");
    EXPECT_EQ(Text(IDC_PORT_TEXT), "--------");
    EXPECT_EQ(g_bLinkUp, 0);
    const std::string notes = Notes();
    EXPECT_NE(notes.find("commands go to the port directly"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("no answer within"), std::string::npos) << "the patience ran out first:\n" << notes;

    // The next Auto Port scans the ports itself and finds the unit.
    m_shown.clear();
    Click(IDC_AUTO_PORT);
    EXPECT_FALSE(Busy());
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Com3");
    ExpectLooks(Look::Green, Look::Plain);
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    EXPECT_EQ(Commands(unit.Received()).back(), 'S');
}

TEST_F(PanelStationTest, AfterTheServerIsKilledTheNextClickWorksDirectlyAndANewOneIsUsedAgain)
{
    sim::SimulatedUnit& unit = StartUnit(3, {}, 'T');
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(FindTheUnit(Look::Plain, Look::Red));
    ASSERT_TRUE(m_server->Signal(SIGKILL));
    ASSERT_TRUE(m_server->WaitFor(10s));

    const std::size_t before = unit.Received().size();
    Click(IDC_RX);
    EXPECT_FALSE(Busy()) << "a click waits on a server that has gone";
    ExpectLooks(Look::Green, Look::Plain);
    const std::vector<std::uint8_t> received = unit.Received();
    EXPECT_EQ(std::vector<std::uint8_t>(received.begin() + static_cast<std::ptrdiff_t>(before), received.end()),
              (std::vector<std::uint8_t>{0xFA, 'R', 0x55, 0x55}));
    EXPECT_TRUE(m_shown.empty()) << Texts().front();

    // A server started again is the controller again, and the indicators
    // follow it once more.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Click(IDC_TX);
    WaitForTheAnswer();
    ExpectLooks(Look::Plain, Look::Red);
    EXPECT_TRUE(m_server->LogHas("control client " + ControlClientName())) << m_server->Log();
    const testsupport::ProgramResult unkeyed = Rigctl({"T", "0"});
    ASSERT_EQ(unkeyed.out.find("error"), std::string::npos) << unkeyed.out;
    EXPECT_TRUE(QTest::qWaitFor([&] { return LooksAre(Look::Green, Look::Plain); }, kWaitMs));
}

// A socket whose queue of connections is full has a server behind it that
// takes none now: the window does not work the port it may be switching.
TEST_F(PanelStationTest, ASocketThatTakesNoMoreConnectionsIsNoReasonToWorkThePort)
{
    sim::SimulatedUnit& unit = StartUnit(3, {}, 'R');
    Click(IDC_AUTO_PORT); // no server yet: the window finds the unit itself
    ASSERT_EQ(Text(IDC_PORT_TEXT), "Com3");

    const std::string path = control::DefaultSocketPath();
    ASSERT_FALSE(path.empty());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
    const FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.Get(), 0), 0);
    // Nothing accepts: connections fill the queue until one is refused.
    std::vector<FileDescriptor> queued;
    for (;;) {
        FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(fd);
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
        queued.push_back(std::move(fd));
        ASSERT_LT(queued.size(), 64u);
    }

    const std::size_t before = unit.Received().size();
    ExpectLooks(Look::Green, Look::Plain);
    Click(IDC_TX);
    EXPECT_FALSE(Busy());
    EXPECT_EQ(unit.Received().size(), before) << "the window worked the port beside a server";
    EXPECT_EQ(unit.State(), 'R');
    ExpectLooks(Look::Green, Look::Plain);
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    const std::string notes = Notes();
    EXPECT_NE(notes.find("takes no more connections"), std::string::npos) << notes;
    std::filesystem::remove(path);
}

// A socket left behind by a server that was killed is no server: the
// commands work directly, at once and without a word.
TEST_F(PanelStationTest, AStaleSocketIsNoServer)
{
    const std::string path = control::DefaultSocketPath();
    ASSERT_FALSE(path.empty());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd); // the file stays, with nobody listening

    sim::SimulatedUnit& unit = StartUnit(2, {}, 'T');
    Click(IDC_AUTO_PORT);
    EXPECT_FALSE(Busy());
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Com2");
    ExpectLooks(Look::Plain, Look::Red);
    EXPECT_EQ(unit.Received(), (std::vector<std::uint8_t>{0xFA, 0x78, 0, 0, 0xFA, 'S', 0x55, 0x55}));
    EXPECT_EQ(Notes(), "");
    std::filesystem::remove(path);
}

// The window's end leaves the unit as it is, as it always did: a TX
// through the server stays keyed after the window has closed.
TEST_F(PanelStationTest, ClosingTheWindowLeavesTheUnitKeyed)
{
    sim::SimulatedUnit& unit = StartUnit(3, {}, 'R');
    ASSERT_NO_FATAL_FAILURE(StartServer());
    {
        CPanelDlg other;
        ASSERT_TRUE(other.Create(IDD_PANEL));
        for (int id : {IDC_AUTO_PORT, IDC_TX}) {
            QTest::mouseClick(DialogControl(other.GetSafeHwnd(), id), Qt::LeftButton);
            WaitForTheAnswer();
        }
        ASSERT_EQ(unit.State(), 'T');
        other.DestroyWindow();
    }
    ASSERT_TRUE(m_server->WaitForLog("disconnected", 10s)) << m_server->Log();
    // A State cycle asked after the window's end comes after anything the
    // server did about that end.
    control::ControlClient client;
    std::string error;
    ASSERT_TRUE(client.Connect(control::DefaultSocketPath(), &error)) << error;
    control::Request state;
    state.kind = control::RequestKind::State;
    const std::optional<control::Answer> answer = client.Ask(state, 10s, &error);
    ASSERT_TRUE(answer) << error;
    EXPECT_EQ(answer->outcome, control::Outcome::Done) << answer->reason;
    EXPECT_EQ(answer->unit, control::UnitReport::Tx);
    EXPECT_EQ(unit.State(), 'T');
    client.Close(true);
}

} // namespace
