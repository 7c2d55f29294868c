// The four command buttons end to end: the real dialog on the offscreen
// platform, the real Qt message boxes (closed with their OK button, as a
// user would), and simulated units on pseudo-terminals.
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "panel/PanelDlg.h"
#include "platform/serial/serial.h"
#include "platform/serial/serial_backend.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/qt_msgbox.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"
#include "sim/SimulatedUnit.h"
#include "tests/support/descriptors.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/panel/panel_window.h"
#include "tests/support/qt/qt_environment.h"

namespace {

using paneltest::Look;
using paneltest::Shown;

// Clicks the panel dialog's buttons as a user would and checks what follows: the message boxes
// gathered in m_shown, the two status lines, the RX and TX indicators, and the bytes that reached
// the simulated units. Auto Port comes before the other commands in the tests that need a link,
// because the scan sets the g_bLinkUp flag and the port name that RX, TX and State then work with.
// Failures are brought about between clicks, by changing a unit's behaviour, holding its port from
// outside, or installing a serial backend that refuses an open.
CWinApp g_testApp;

class PanelCommandsTest : public paneltest::PanelWindowTest {};

const std::vector<std::uint8_t> kNothing;

TEST_F(PanelCommandsTest, CommandsBeforeAnyScanSayNoUsbCommunicationAndTouchNoPort)
{
    // A unit is there to be reached, so its empty record at the end proves that the handlers held
    // back, not that nobody was listening.
    sim::SimulatedUnit& unit = StartUnit(1);
    for (int id : {IDC_RX, IDC_TX, IDC_STATE}) {
        SCOPED_TRACE(id);
        // Boxes pile up in m_shown across clicks; without this the count of one below would fail
        // on the second button.
        m_shown.clear();
        Click(id);
        ASSERT_EQ(m_shown.size(), 1u);
        const Shown& box = m_shown.front();
        EXPECT_EQ(box.text, "No USB communication");
        EXPECT_EQ(box.caption, QCoreApplication::applicationName().toStdString());
        EXPECT_FALSE(box.caption.empty());
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.buttons, 1);
        EXPECT_TRUE(box.okOnly);
        ExpectLooks(Look::Plain, Look::Plain);
    }
    EXPECT_EQ(unit.Received(), kNothing);
    EXPECT_EQ(m_dlg.m_strPortName, CString(""));
}

// Looks at the window from inside the handler, when the first port is
// opened: what the status lines say and which cursor shows.
class Observer : public serial::SystemBackend {
public:
    explicit Observer(std::function<void()> look) : m_look(std::move(look)) {}
    // The returned value is an errno for the call to fail with, and 0 lets it through, so the scan
    // runs on as if nobody watched.
    int Refuse(serial::PortCall call) override
    {
        // The flag is set before the look runs, so the look happens once even if it should open a
        // port itself. Later opens in the same scan pass by unnoticed.
        if (call == serial::PortCall::CreateFile && !m_looked) {
            m_looked = true;
            m_look();
        }
        return 0;
    }

private:
    std::function<void()> m_look;
    bool m_looked = false;
};

TEST_F(PanelCommandsTest, AScanStopsAtTheFirstUnitAndLightsItsStateAtOnce)
{
    // The two units report different states, so the indicators also tell which one was asked: Com3
    // gives a red TX, Com7 would give a green RX.
    sim::SimulatedUnit& first = StartUnit(3, {}, 'T');
    sim::SimulatedUnit& second = StartUnit(7, {}, 'R');

    std::string linkStateDuring, portTextDuring;
    // Starts as a shape other than the one expected, so a scan without any busy cursor fails the
    // comparison below.
    Qt::CursorShape cursorDuring = Qt::ArrowCursor;
    Observer observer([&] {
        linkStateDuring = Text(IDC_LINK_STATE);
        portTextDuring = Text(IDC_PORT_TEXT);
        // overrideCursor() is null when no override is set, so it is tested before its shape is
        // read.
        if (QGuiApplication::overrideCursor())
            cursorDuring = QGuiApplication::overrideCursor()->shape();
    });
    {
        serial::ScopedBackend installed(observer);
        Click(IDC_AUTO_PORT);
    }

    EXPECT_EQ(linkStateDuring, "USB Idle");
    EXPECT_EQ(portTextDuring, "Searching");
    EXPECT_EQ(cursorDuring, Qt::WaitCursor);

    EXPECT_EQ(Text(IDC_LINK_STATE), "USB Active");
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Com3");
    for (int id : {IDC_LINK_STATE, IDC_PORT_TEXT}) {
        auto* line = static_cast<QLabel*>(Control(id));
        // The label must be at least as wide as its text when drawn in its own font, or the end of
        // the text would be clipped.
        EXPECT_GE(line->width(), line->fontMetrics().horizontalAdvance(line->text())) << id << ": line cut short";
        EXPECT_LE(line->geometry().right(), Window()->width()) << id;
    }
    EXPECT_EQ(m_dlg.m_strPortName, CString("Com3"));
    EXPECT_EQ(g_bLinkUp, 1);
    // The streamed text is evaluated only when the check fails, that is when a box exists, so
    // front() is not called on an empty list.
    EXPECT_TRUE(m_shown.empty()) << Texts().front();
    EXPECT_EQ(first.Received(), (std::vector<std::uint8_t>{0xFA, 0x78, 0, 0, 0xFA, 'S', 0x55, 0x55}))
        << "the probe, then the state command right after it";
    EXPECT_EQ(second.Received(), kNothing) << "a port after the first answering one was probed";
    ExpectLooks(Look::Plain, Look::Red);
}

TEST_F(PanelCommandsTest, AScanThatFindsNothingAfterASuccessKeepsTheFlagAndLeavesCom16)
{
    StartUnit(2);
    Click(IDC_AUTO_PORT);
    ASSERT_EQ(g_bLinkUp, 1);
    ExpectLooks(Look::Green, Look::Plain);

    m_units.clear(); // the unit goes away: its link with it
    Click(IDC_AUTO_PORT);
    EXPECT_EQ(Texts(), std::vector<std::string>{"Com port not found"});
    EXPECT_EQ(Text(IDC_LINK_STATE), "USB Idle");
    EXPECT_EQ(Text(IDC_PORT_TEXT), "--------");
    // The name stays at the last port tried, not at Com2 where the unit was found before.
    EXPECT_EQ(m_dlg.m_strPortName, CString("Com16"));
    EXPECT_EQ(g_bLinkUp, 1);
    ExpectLooks(Look::Green, Look::Plain); // a scan that finds nothing leaves the indicators

    // With the flag still 1, RX is not turned away but goes to the port named last. The RX
    // indicator was green already, so it is the four bytes received here that prove the command
    // arrived.
    sim::SimulatedUnit& last = StartUnit(16, {}, 'T');
    m_shown.clear();
    Click(IDC_RX);
    EXPECT_TRUE(m_shown.empty());
    EXPECT_EQ(last.Received(), (std::vector<std::uint8_t>{0xFA, 'R', 0x55, 0x55}));
    ExpectLooks(Look::Green, Look::Plain);
}

// One reply to the State command: the byte that stands third in the frame, and how both indicators
// must look after it.
struct StateCase {
    const char* situation;
    std::uint8_t stateByte;
    Look rx, tx;
};

// GoogleTest finds this by argument-dependent lookup and prints the situation in place of the
// struct's raw bytes.
void PrintTo(const StateCase& c, std::ostream* out) { *out << c.situation; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StateByteTest : public PanelCommandsTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateByteTest, LightsTheIndicatorOfTheReportedState)
{
    const StateCase& c = GetParam();
    sim::SimulatedUnit& unit = StartUnit(5, {}, 'T');
    Click(IDC_AUTO_PORT);
    ASSERT_EQ(g_bLinkUp, 1);
    // Starting from a red TX makes the plain cases a visible change: for 'x' the TX indicator has
    // to go from red to plain.
    ExpectLooks(Look::Plain, Look::Red);

    sim::Behaviour fixed;
    // The fixed frame replaces the unit's own answer, so the byte under test arrives although the
    // unit was started in 'T'.
    fixed.fixedReply = std::array<std::uint8_t, 4>{0xFA, 'S', c.stateByte, 0x00};
    unit.SetBehaviour(fixed);
    Click(IDC_STATE);
    EXPECT_TRUE(m_shown.empty());
    ExpectLooks(c.rx, c.tx);
}

// The situation becomes part of the test's name, so it must be unique and keep to letters, digits
// and underscores. Only the exact bytes 'R' and 'T' light an indicator; a lower-case 'r' counts as
// neither.
INSTANTIATE_TEST_SUITE_P(Replies, StateByteTest, ::testing::Values(
    StateCase{"R", 'R', Look::Green, Look::Plain},
    StateCase{"T", 'T', Look::Plain, Look::Red},
    StateCase{"S", 'S', Look::Plain, Look::Plain},
    StateCase{"x", 'x', Look::Plain, Look::Plain},
    StateCase{"zero", 0x00, Look::Plain, Look::Plain},
    StateCase{"r_lower_case", 'r', Look::Plain, Look::Plain}),
    [](const auto& info) { return std::string(info.param.situation); });

TEST_F(PanelCommandsTest, AUnitThatDoesNotAnswerShowsTheReadMessageThenBothPlain)
{
    sim::SimulatedUnit& unit = StartUnit(4, {}, 'T');
    Click(IDC_AUTO_PORT);
    ExpectLooks(Look::Plain, Look::Red);

    sim::Behaviour silent;
    // Silence begins after the scan, since a unit that is silent from the start would not be
    // found.
    silent.silent = true;
    unit.SetBehaviour(silent);
    Click(IDC_TX);
    EXPECT_EQ(Texts(), std::vector<std::string>{"Read length failed: RC=1 Bytes read=0"});
    ASSERT_FALSE(m_shown.empty());
    EXPECT_EQ(m_shown.front().icon, QMessageBox::Warning);
    EXPECT_TRUE(m_shown.front().okOnly);
    ExpectLooks(Look::Plain, Look::Plain);
}

TEST_F(PanelCommandsTest, AFailedOpenSaysSetupFailedAndLeavesTheIndicators)
{
    StartUnit(6, {}, 'T');
    Click(IDC_AUTO_PORT);
    ExpectLooks(Look::Plain, Look::Red);

    // Another program holds the port.
    HANDLE other = CreateFileA("\\\\.\\Com6", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The share mode of 0 asks for sole use of the port. If this open failed, the click below
    // would meet a free port and the test would prove nothing.
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    Click(IDC_RX);
    CloseHandle(other);

    EXPECT_EQ(Texts(), std::vector<std::string>{"Setup failed"});
    ExpectLooks(Look::Plain, Look::Red);
    // A failed open is no loss of the link: the status lines keep what the scan found.
    EXPECT_EQ(Text(IDC_LINK_STATE), "USB Active");
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Com6");
}

TEST_F(PanelCommandsTest, AScanWhoseStateCommandCannotOpenSaysSetupFailed)
{
    StartUnit(2);
    // The probe's open goes through; the state command's open is refused.
    class SecondOpenRefused : public serial::SystemBackend {
    public:
        int Refuse(serial::PortCall call) override
        {
            // The && counts opens only, not other port calls. Com1 makes 1, Com2 makes 2, and the
            // state command's open makes 3 and gets EBUSY; a fourth would go through again.
            return call == serial::PortCall::CreateFile && ++m_opens == 3 ? EBUSY : 0;
        }
        int m_opens = 0;
    } refusing;
    {
        serial::ScopedBackend installed(refusing);
        Click(IDC_AUTO_PORT); // Com1 (no device), Com2 (the unit), then the state command
    }
    EXPECT_EQ(Texts(), std::vector<std::string>{"Setup failed"});
    // The probe had already succeeded, so the link and port stay shown; only the state is unknown,
    // which leaves both indicators plain.
    EXPECT_EQ(Text(IDC_LINK_STATE), "USB Active");
    EXPECT_EQ(Text(IDC_PORT_TEXT), "Com2");
    EXPECT_EQ(g_bLinkUp, 1);
    ExpectLooks(Look::Plain, Look::Plain);
}

TEST_F(PanelCommandsTest, RxClickedTwiceSendsTheCommandTwice)
{
    sim::SimulatedUnit& unit = StartUnit(8, {}, 'T');
    Click(IDC_AUTO_PORT);
    // The scan has already sent the probe and a state command, four bytes each, so only what comes
    // after this mark belongs to the RX clicks.
    const std::size_t before = unit.Received().size();
    Click(IDC_RX);
    ExpectLooks(Look::Green, Look::Plain);
    // The indicator is green by now, yet the click must still send its frame: the handler may not
    // skip a command because the state seems right.
    Click(IDC_RX);
    ExpectLooks(Look::Green, Look::Plain);
    const std::vector<std::uint8_t> received = unit.Received();
    EXPECT_EQ(std::vector<std::uint8_t>(received.begin() + static_cast<std::ptrdiff_t>(before), received.end()),
              (std::vector<std::uint8_t>{0xFA, 'R', 0x55, 0x55, 0xFA, 'R', 0x55, 0x55}));
    EXPECT_TRUE(m_shown.empty());
}

// Whether the device is in exclusive mode (TIOCEXCL), read on a descriptor
// of its own; an unprivileged open of an exclusive device fails, which
// counts as exclusive too.
bool Exclusive(const std::string& device)
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling one, and O_NONBLOCK keeps
    // the open from waiting for a carrier.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // Only EBUSY speaks for exclusive mode; a device that cannot be opened for another reason,
    // such as a missing path, gives false.
    if (fd < 0)
        return errno == EBUSY;
    int exclusive = 0;
    // A privileged process can open an exclusive device all the same, so a successful open proves
    // nothing and the mode itself is asked for.
    const bool known = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    ::close(fd);
    // A mode that could not be read counts as exclusive, so the caller's check fails rather than
    // passing unproved.
    return !known || exclusive != 0;
}

// After every handler, answered or not, the port can be opened again and
// is not left in exclusive mode. The silent unit shows the read message
// first: a box that waits for the user must not hold the port either.
TEST_F(PanelCommandsTest, NoPortStaysHeldAfterAnyHandler)
{
    sim::Behaviour silent;
    silent.silent = true;
    sim::SimulatedUnit& unit = StartUnit(3, {}, 'R');
    Click(IDC_AUTO_PORT);
    ASSERT_EQ(g_bLinkUp, 1);
    ASSERT_EQ(m_dlg.m_strPortName, CString("Com3"));

    const std::string readFailed = "Read length failed: RC=1 Bytes read=0";
    struct Case {
        const char* situation;
        bool silentUnit;
        int id;
        std::vector<std::string> shown;
    };
    // Auto Port comes last: against the silent unit it ends on Com16.
    const Case cases[] = {
        {"RX answered", false, IDC_RX, {}},
        {"TX answered", false, IDC_TX, {}},
        {"State answered", false, IDC_STATE, {}},
        {"Auto Port answered", false, IDC_AUTO_PORT, {}},
        {"RX unanswered", true, IDC_RX, {readFailed}},
        {"TX unanswered", true, IDC_TX, {readFailed}},
        {"State unanswered", true, IDC_STATE, {readFailed}},
        {"Auto Port unanswered", true, IDC_AUTO_PORT, {"Com port not found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        // The behaviour is set anew on every pass; a default one makes the unit answer.
        unit.SetBehaviour(c.silentUnit ? silent : sim::Behaviour{});
        m_shown.clear();
        Click(c.id);
        EXPECT_EQ(Texts(), c.shown);
        // Checked before the test opens the port itself, so that what is seen is the handler's
        // doing and not that of the handle below.
        EXPECT_FALSE(Exclusive(unit.DevicePath())) << "a handler left the port in exclusive mode";
        HANDLE after = CreateFileA("\\\\.\\Com3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(after, INVALID_HANDLE_VALUE) << "a handler left its port open";
        // Closed within the pass, or the next click would find the port held by the test and say
        // "Setup failed".
        CloseHandle(after);
    }
}

} // namespace
