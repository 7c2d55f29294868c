// The built program in a real window on a private X server: it shows the
// window "Zorvane" with both indicators in the plain button face, looks the
// same whatever its command line, and ends on Escape. Driven from the
// keyboard alone, its scan finds a simulated unit (the built zorvane-unit
// program) and lights the indicator of the unit's state. Its close box, the
// window manager's close request, ends it with status 0. With the built
// zorvaned running on the unit, the window is the server's client: after
// Auto Port a key from rigctl lights its TX indicator, its own TX and RX
// switch the unit through the server, and once the server has been
// stopped its next click works on the port directly.
//
// Exits 77 (skipped) when Xvfb, xdotool or ImageMagick's import is missing.
#include <QApplication>
#include <QImage>
#include <QPalette>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/common/button_ids.h"
#include "platform/windowing/dialog_font.h"
#include "platform/windowing/windef.h"
#include "res/dialog_template.h"
#include "res/resource.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/station_server.h"

// Colours in failure messages as (red, green, blue).
void PrintTo(const QColor& colour, std::ostream* out)
{
    *out << "(" << colour.red() << ", " << colour.green() << ", " << colour.blue() << ")";
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The full path of the program as PATH finds it; empty when it does not.
std::string Resolve(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

// A child process that is ended, and reaped, on every path out (SIGTERM,
// then SIGKILL when it has not ended within 2 s); it also dies with this
// process, so a test killed from outside leaves no server. Its end is
// waited for on a process descriptor, not looked for now and then.
class Child : public testsupport::RunningProgram {
public:
    // stdoutFd, stderrFd: where the child's standard output and error go
    // (-1: /dev/null); keepFd: a descriptor the child keeps open across
    // exec (-1: none).
    explicit Child(const std::vector<std::string>& args, int stdoutFd = -1, int keepFd = -1, int stderrFd = -1)
        : RunningProgram(Resolve(args.at(0)), {args.begin() + 1, args.end()}, Options(stdoutFd, keepFd, stderrFd))
    {
    }

    bool Started() const { return RunningProgram::Started() && Failure().empty(); }

    // The exit status once the child has ended within the time, else none.
    std::optional<int> WaitFor(Clock::duration limit)
    {
        return RunningProgram::WaitFor(std::chrono::ceil<std::chrono::milliseconds>(limit));
    }

private:
    static testsupport::ChildOptions Options(int stdoutFd, int keepFd, int stderrFd)
    {
        testsupport::ChildOptions options;
        options.out = stdoutFd >= 0 ? testsupport::Stream::Given : testsupport::Stream::DevNull;
        options.err = stderrFd >= 0 ? testsupport::Stream::Given : testsupport::Stream::DevNull;
        options.givenOut = stdoutFd;
        options.givenErr = stderrFd;
        if (keepFd >= 0)
            options.keptDescriptors.push_back(keepFd);
        options.endsWithThisProcess = true;
        options.endGrace = std::chrono::seconds(2);
        return options;
    }
};

// Runs a tool to its end within the limit; its standard output, or none
// when it failed or took too long.
std::optional<std::string> Capture(const std::vector<std::string>& args, Clock::duration limit = 10s)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    Child child(args, fds[1]);
    ::close(fds[1]);
    std::string out;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[512];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto status = child.WaitFor(deadline > Clock::now() ? deadline - Clock::now() : 0s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::nullopt;
    return out;
}

// The first line a child writes to the pipe within the time, without its
// line end; empty when none came.
std::string ReadLine(int fd, Clock::duration limit)
{
    std::string line;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return {};
        char c;
        if (::read(fd, &c, 1) != 1)
            return {};
        if (c == '\n')
            return line;
        line += c;
    }
}

// A connection of this test's own to the X server, for what no X tool here
// sends.
class XConnection {
public:
    explicit XConnection(const std::string& display) : m_connection(xcb_connect(display.c_str(), nullptr)) {}
    ~XConnection() { xcb_disconnect(m_connection); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool Ok() const { return xcb_connection_has_error(m_connection) == 0; }

    // The atom of that name; XCB_ATOM_NONE when the server gave none.
    xcb_atom_t Atom(const char* name)
    {
        const auto cookie = xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(m_connection, cookie, nullptr), &std::free);
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    // The protocols the window takes part in (its WM_PROTOCOLS property).
    std::vector<xcb_atom_t> Protocols(xcb_window_t window)
    {
        const auto cookie = xcb_get_property(m_connection, 0, window, Atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 0, 64);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(m_connection, cookie, nullptr), &std::free);
        if (!reply || reply->format != 32)
            return {};
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        return std::vector<xcb_atom_t>(atoms, atoms + xcb_get_property_value_length(reply.get()) / 4);
    }

    // What a window manager sends when the user clicks the close box: the
    // ICCCM client message WM_PROTOCOLS with WM_DELETE_WINDOW. True when
    // the server took it.
    bool RequestClose(xcb_window_t window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = Atom("WM_PROTOCOLS");
        event.data.data32[0] = Atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        static_assert(sizeof event == 32, "X events are 32 bytes");
        const auto cookie = xcb_send_event_checked(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                   reinterpret_cast<const char*>(&event));
        std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(
            xcb_request_check(m_connection, cookie), &std::free);
        return !error && Ok();
    }

private:
    xcb_connection_t* m_connection;
};

// Where a control of the dialog sits on the screen, in pixels; empty when
// the template has no such control. window is the client area's top left.
QRect ControlOnScreen(const res::DialogTemplate& dialog, QSize base, QPoint window, int id)
{
    for (const res::ControlTemplate& c : dialog.controls)
        if (c.id == id)
            return QRect(window + QPoint(MulDiv(c.x, base.width(), 4), MulDiv(c.y, base.height(), 8)),
                         QSize(MulDiv(c.cx, base.width(), 4), MulDiv(c.cy, base.height(), 8)));
    return {};
}

// How many pixels of the area differ between the two screens.
int Differing(const QImage& one, const QImage& other, const QRect& area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += one.pixel(x, y) != other.pixel(x, y);
    return count;
}

// A pixel of an indicator's face, clear of its frame and caption.
QPoint FacePoint(const QRect& button)
{
    return button.topLeft() + QPoint(6, button.height() / 2);
}

// True when both indicators show the plain button face: the program's
// first paint, before any command.
bool IndicatorsPlain(const QImage& screen, const res::DialogTemplate& dialog, QSize base, QPoint window,
                     const QColor& face)
{
    for (int id : {IDC_RX, IDC_TX}) {
        const QRect button = ControlOnScreen(dialog, base, window, id);
        if (button.isEmpty() || !screen.rect().contains(FacePoint(button)) ||
            screen.pixelColor(FacePoint(button)) != face)
            return false;
    }
    return true;
}

class XvfbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // the write end becomes Xvfb's -displayfd
        m_server = std::make_unique<Child>(std::vector<std::string>{
            "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
            -1, fds[1]);
        ::close(fds[1]);
        ASSERT_TRUE(m_server->Started());
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }

    void TearDown() override
    {
        // The screen as it was last seen stays beside the test for a look.
        if (HasFailure() && !m_lastScreen.isNull()) {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            const std::string name = std::string(test->test_suite_name()) + "." + test->name() + ".png";
            m_lastScreen.save(QString::fromStdString((std::filesystem::current_path() / name).string()));
        }
        m_program.reset();
        m_server.reset();
    }

    struct Shown {
        std::string window;
        QRect geometry;
        QImage screen;
    };

    // Whether the screen shows the program's first paint, given where its
    // window is.
    using Painted = std::function<bool(const QImage& screen, const QRect& window)>;

    // Starts the program with the arguments, waits for its window, then
    // for the screen to show its first paint and to stay as it is from one
    // look to the next (the paint has ended).
    std::optional<Shown> Start(const std::vector<std::string>& extra, const Painted& painted)
    {
        return StartWithStandardError(extra, -1, painted);
    }

    // The same, with the program's standard error on the descriptor (-1:
    // /dev/null).
    std::optional<Shown> StartWithStandardError(const std::vector<std::string>& extra, int stderrFd,
                                                const Painted& painted)
    {
        std::vector<std::string> args{ZORVANE_EXECUTABLE};
        args.insert(args.end(), extra.begin(), extra.end());
        m_program = std::make_unique<Child>(args, -1, -1, stderrFd);
        if (!m_program->Started())
            return std::nullopt;
        const auto found = Capture({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvane$"}, 15s);
        if (!found || found->empty())
            return std::nullopt;
        Shown shown;
        shown.window = found->substr(0, found->find('\n'));
        const auto geometry = Capture({"xdotool", "getwindowgeometry", "--shell", shown.window});
        if (!geometry)
            return std::nullopt;
        std::map<std::string, int> values;
        std::stringstream lines(*geometry);
        for (std::string line; std::getline(lines, line);)
            if (const auto eq = line.find('='); eq != std::string::npos)
                values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        shown.geometry = QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
        QImage previous;
        const auto screen = ScreenUntil(
            [&](const QImage& now) {
                const QImage window = now.copy(shown.geometry);
                const bool settled = painted(now, shown.geometry) && window == previous;
                previous = window;
                return settled;
            },
            15s);
        if (!screen)
            return std::nullopt;
        shown.screen = *screen;
        return shown;
    }

    // The whole screen as it is now; none when it could not be taken.
    std::optional<QImage> Screenshot()
    {
        const std::string shot = (std::filesystem::path(m_home.Root()) / "shot.png").string();
        if (!Capture({"import", "-window", "root", shot}))
            return std::nullopt;
        m_lastScreen = QImage(QString::fromStdString(shot)).convertToFormat(QImage::Format_RGB32);
        if (m_lastScreen.isNull())
            return std::nullopt;
        return m_lastScreen;
    }

    // Screenshots until one satisfies the condition, the time is up or the
    // program has ended (its screen will not change any more); the last one
    // taken (none when none could be taken). The screen sends no word when
    // it changes, so between two looks the wait is for the program's end.
    template <typename Condition>
    std::optional<QImage> ScreenUntil(Condition condition, Clock::duration limit)
    {
        const auto deadline = Clock::now() + limit;
        std::optional<QImage> screen;
        for (;;) {
            if (auto next = Screenshot())
                screen = std::move(next);
            if ((screen && condition(*screen)) || Clock::now() >= deadline)
                return screen;
            if (!m_program || m_program->WaitFor(std::min<Clock::duration>(100ms, deadline - Clock::now())))
                return screen;
        }
    }

    // Escape, until the program ends or a few attempts are spent: the first
    // can come before the window has taken the keyboard.
    std::optional<int> EndWithEscape(const std::string& window)
    {
        Capture({"xdotool", "windowfocus", "--sync", window}, 5s);
        for (int attempt = 0; attempt < 3; ++attempt) {
            Capture({"xdotool", "key", "Escape"}, 5s);
            if (const auto status = m_program->WaitFor(2s))
                return status;
        }
        return std::nullopt;
    }

    sim::ScopedPortsDirectory m_home{sim::Home::Whole};
    std::unique_ptr<Child> m_server;
    std::unique_ptr<Child> m_program;
    std::string m_display;
    QImage m_lastScreen;
};

// The application object the looks below are read from; one per test.
class TestApplication : public QApplication {
public:
    TestApplication() : QApplication(s_argc, s_argv) {}

private:
    static inline int s_argc = 1;
    static inline char s_name[] = "zorvane-xvfb-test";
    static inline char* s_argv[] = {s_name, nullptr};
};

// The program's colours and metrics, as the toolkit gives them on this
// server; dialog is null (and base empty) when the panel has no template.
struct PanelLooks {
    QColor face;
    QColor highlight;
    const res::DialogTemplate* dialog;
    QSize base;
};

// Needs the application object to exist.
PanelLooks PanelLooksOnThisServer()
{
    const res::DialogTemplate* dialog = res::FindDialogTemplate(IDD_PANEL);
    return {QApplication::palette().color(QPalette::Button), QApplication::palette().color(QPalette::Light), dialog,
            dialog ? DialogBaseUnits(DialogFont(*dialog), nullptr) : QSize()};
}

TEST_F(XvfbTest, WindowShowsPlainIndicatorsAndEndsOnEscape)
{
    TestApplication app;
    const PanelLooks looks = PanelLooksOnThisServer();
    ASSERT_NE(looks.dialog, nullptr);

    QImage first;
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--frobnicate", "-reverse", "-style", "windows", "foo"}}) {
        SCOPED_TRACE(extra.empty() ? "no arguments" : "arguments");
        const auto shown = Start(extra, [&](const QImage& screen, const QRect& window) {
            return IndicatorsPlain(screen, *looks.dialog, looks.base, window.topLeft(), looks.face);
        });
        ASSERT_TRUE(shown) << "no window named Zorvane";
        EXPECT_EQ(shown->geometry.width(), MulDiv(looks.dialog->cx, looks.base.width(), 4));
        EXPECT_EQ(shown->geometry.height(), MulDiv(looks.dialog->cy, looks.base.height(), 8));

        for (int id : {IDC_RX, IDC_TX}) {
            SCOPED_TRACE(id);
            const QRect button = ControlOnScreen(*looks.dialog, looks.base, shown->geometry.topLeft(), id);
            ASSERT_FALSE(button.isEmpty());
            EXPECT_EQ(shown->screen.pixelColor(FacePoint(button)), looks.face) << "face";
            EXPECT_EQ(shown->screen.pixelColor(button.left(), FacePoint(button).y()), looks.highlight) << "frame";
        }

        const QImage window = shown->screen.copy(shown->geometry);
        if (first.isNull())
            first = window;
        else
            EXPECT_EQ(window, first) << "the command line changed the window";

        const auto status = EndWithEscape(shown->window);
        ASSERT_TRUE(status) << "still running after Escape";
        EXPECT_TRUE(WIFEXITED(*status));
    }
}

// The close box: with no window manager on the server, the test sends the
// request a window manager would.
TEST_F(XvfbTest, CloseBoxEndsTheProgramWithStatusZero)
{
    TestApplication app;
    const PanelLooks looks = PanelLooksOnThisServer();
    ASSERT_NE(looks.dialog, nullptr);

    const auto shown = Start({}, [&](const QImage& screen, const QRect& window) {
        return IndicatorsPlain(screen, *looks.dialog, looks.base, window.topLeft(), looks.face);
    });
    ASSERT_TRUE(shown) << "no window named Zorvane";
    const auto window = static_cast<xcb_window_t>(std::stoul(shown->window));

    XConnection x(m_display);
    ASSERT_TRUE(x.Ok()) << "no connection to " << m_display;
    const xcb_atom_t deleteWindow = x.Atom("WM_DELETE_WINDOW");
    const std::vector<xcb_atom_t> protocols = x.Protocols(window);
    ASSERT_NE(std::find(protocols.begin(), protocols.end(), deleteWindow), protocols.end())
        << "the window does not take part in WM_DELETE_WINDOW: a window manager would kill it";
    ASSERT_TRUE(x.RequestClose(window));

    const auto status = m_program->WaitFor(10s);
    ASSERT_TRUE(status) << "still running after the close request";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal: " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The frames a verbose zorvane-unit reports on standard error, in order.
std::vector<std::string> FramesIn(const std::string& trace)
{
    std::vector<std::string> frames;
    std::stringstream lines(trace);
    const std::string prefix = "zorvane-unit: frame ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            frames.push_back(line.substr(prefix.size()));
    return frames;
}

std::string ReadAll(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tab from "OK" to "Auto Port", Space: the scan finds the unit on Com3 and
// its state command lights TX, with no mouse in the way.
TEST_F(XvfbTest, KeyboardScanFindsTheUnitAndLightsItsState)
{
    TestApplication app;
    const PanelLooks looks = PanelLooksOnThisServer();
    ASSERT_NE(looks.dialog, nullptr);

    // The unit on Com3, transmitting, telling every frame it receives.
    const std::filesystem::path ports = std::filesystem::path(m_home.Ports());
    const std::filesystem::path trace = std::filesystem::path(m_home.Root()) / "unit-trace.txt";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    Child unit({ZORVANE_UNIT_EXECUTABLE, "--ports-dir", ports.string(), "--port", "3", "--state", "T", "--verbose"},
               out[1], -1, err);
    ::close(out[1]);
    ::close(err);
    const std::string linked = ReadLine(out[0], 10s);
    ::close(out[0]);
    ASSERT_TRUE(unit.Started());
    ASSERT_EQ(linked.rfind("zorvane-unit: Com3 -> ", 0), 0u) << "the unit said: " << linked;
    ASSERT_TRUE(std::filesystem::is_symlink(ports / "com3"));

    // The pointer out of the window, so that no button shows it hovering.
    ASSERT_TRUE(Capture({"xdotool", "mousemove", "0", "0"}));
    const auto shown = Start({}, [&](const QImage& screen, const QRect& window) {
        return IndicatorsPlain(screen, *looks.dialog, looks.base, window.topLeft(), looks.face);
    });
    ASSERT_TRUE(shown) << "no window named Zorvane";
    const QPoint client = shown->geometry.topLeft();
    const QRect rx = ControlOnScreen(*looks.dialog, looks.base, client, IDC_RX);
    const QRect tx = ControlOnScreen(*looks.dialog, looks.base, client, IDC_TX);
    const QRect ok = ControlOnScreen(*looks.dialog, looks.base, client, IDOK);
    const QRect autoPort = ControlOnScreen(*looks.dialog, looks.base, client, IDC_AUTO_PORT);
    ASSERT_EQ(ok.size(), autoPort.size()) << "the focus looks are compared across the two buttons";
    const QImage before = shown->screen;
    ASSERT_EQ(before.pixelColor(FacePoint(rx)), looks.face);
    ASSERT_EQ(before.pixelColor(FacePoint(tx)), looks.face);
    EXPECT_EQ(FramesIn(ReadAll(trace)), std::vector<std::string>{}) << "a frame before any key";

    // The frame of a button, two pixels deep, where its look shows the
    // focus and the default mark; the caption never reaches it. The rounded
    // corners are left out: they blend with what lies behind the button,
    // which differs between OK and Auto Port in its group box.
    const auto ring = [](const QImage& screen, const QRect& button) {
        std::vector<QRgb> pixels;
        for (int y = button.top(); y <= button.bottom(); ++y)
            for (int x = button.left(); x <= button.right(); ++x) {
                const int dx = std::min(x - button.left(), button.right() - x);
                const int dy = std::min(y - button.top(), button.bottom() - y);
                if (std::min(dx, dy) < 2 && std::max(dx, dy) >= 3)
                    pixels.push_back(screen.pixel(x, y));
            }
        return pixels;
    };
    ASSERT_NE(ring(before, ok), ring(before, autoPort)) << "OK, where the focus starts, looks like Auto Port";

    ASSERT_TRUE(Capture({"xdotool", "windowfocus", "--sync", shown->window}, 5s));
    ASSERT_TRUE(Capture({"xdotool", "key", "Tab"}, 5s));
    const auto tabbed = ScreenUntil(
        [&](const QImage& screen) { return ring(screen, autoPort) != ring(before, autoPort); }, 10s);
    ASSERT_TRUE(tabbed);
    // The two buttons have traded looks: the focus went from OK to Auto Port.
    ASSERT_EQ(ring(*tabbed, autoPort), ring(before, ok)) << "Auto Port does not look focused after Tab";
    EXPECT_EQ(ring(*tabbed, ok), ring(before, autoPort)) << "OK still looks focused after Tab";

    ASSERT_TRUE(Capture({"xdotool", "key", "space"}, 5s));
    const auto lit = ScreenUntil(
        [&](const QImage& screen) {
            return screen.pixelColor(FacePoint(tx)) != looks.face || screen.pixelColor(FacePoint(rx)) != looks.face;
        },
        15s);
    ASSERT_TRUE(lit);
    EXPECT_EQ(lit->pixelColor(FacePoint(tx)), QColor(255, 0, 0)) << "TX face";
    int white = 0, dark = 0;
    for (int y = tx.top() + 3; y <= tx.bottom() - 3; ++y)
        for (int x = tx.left() + 3; x <= tx.right() - 3; ++x) {
            const QColor c = lit->pixelColor(x, y);
            white += c == QColor(255, 255, 255);
            dark += c.lightness() < 64;
        }
    EXPECT_GT(white, 10) << "TX caption in white";
    EXPECT_EQ(dark, 0) << "TX caption still in the dark plain text colour";
    EXPECT_EQ(lit->pixelColor(tx.left(), FacePoint(tx).y()), before.pixelColor(tx.left(), FacePoint(tx).y()))
        << "TX frame";
    EXPECT_EQ(lit->pixelColor(FacePoint(rx)), looks.face) << "RX face";
    EXPECT_EQ(Differing(*lit, before, rx), 0) << "RX is no longer the plain button it was";

    const auto status = EndWithEscape(shown->window);
    ASSERT_TRUE(status) << "still running after Escape";
    EXPECT_TRUE(WIFEXITED(*status));

    unit.Signal(SIGTERM);
    const auto unitStatus = unit.WaitFor(5s);
    ASSERT_TRUE(unitStatus) << "the unit did not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*unitStatus) && WEXITSTATUS(*unitStatus) == 0) << *unitStatus;
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ports / "com3", ignored)))
        << "the unit left its link";
    const std::string said = ReadAll(trace);
    EXPECT_EQ(FramesIn(said), (std::vector<std::string>{"FA 78 00 00", "FA 53 55 55"}))
        << "the probe on Com3, then the state command; the unit said:\n" << said;
    EXPECT_NE(said.find("reply FA 53 54 00"), std::string::npos) << "the unit reported T: " << said;
}

// The unit on Com3 (zorvane-unit, its frames traced to the file), then
// zorvaned on it; the window started after both.
TEST_F(XvfbTest, WindowFollowsZorvanedAndWorksDirectlyOnceItHasStopped)
{
    TestApplication app;
    const PanelLooks looks = PanelLooksOnThisServer();
    ASSERT_NE(looks.dialog, nullptr);

    const std::filesystem::path ports = std::filesystem::path(m_home.Ports());
    const std::filesystem::path trace = std::filesystem::path(m_home.Root()) / "unit-trace.txt";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    Child unit({ZORVANE_UNIT_EXECUTABLE, "--ports-dir", ports.string(), "--port", "3", "--state", "R", "--verbose"},
               out[1], -1, err);
    ::close(out[1]);
    ::close(err);
    const std::string linked = ReadLine(out[0], 10s);
    ::close(out[0]);
    ASSERT_EQ(linked.rfind("zorvane-unit: Com3 -> ", 0), 0u) << "the unit said: " << linked;

    // No poll of its own: every frame after the server's start is a command.
    auto server = std::make_unique<testsupport::StationServer>(ZORVANED_EXECUTABLE,
                                                               std::vector<std::string>{"--port", "Com3", "--poll", "0"});
    ASSERT_TRUE(server->Ready()) << server->Error();

    ASSERT_TRUE(Capture({"xdotool", "mousemove", "0", "0"}));
    const std::filesystem::path notes = std::filesystem::path(m_home.Root()) / "window-stderr.txt";
    const int notesFd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(notesFd, 0);
    const auto shown = StartWithStandardError({}, notesFd, [&](const QImage& screen, const QRect& window) {
        return IndicatorsPlain(screen, *looks.dialog, looks.base, window.topLeft(), looks.face);
    });
    ::close(notesFd);
    ASSERT_TRUE(shown) << "no window named Zorvane";
    const QPoint client = shown->geometry.topLeft();
    const QRect rx = ControlOnScreen(*looks.dialog, looks.base, client, IDC_RX);
    const QRect tx = ControlOnScreen(*looks.dialog, looks.base, client, IDC_TX);
    const QColor green(0, 255, 0), red(255, 0, 0);
    const auto looksAre = [&](const QImage& screen, const QColor& rxFace, const QColor& txFace) {
        return screen.pixelColor(FacePoint(rx)) == rxFace && screen.pixelColor(FacePoint(tx)) == txFace;
    };
    // Whether the screen comes to show the indicators so within the time.
    const auto comesToLook = [&](const QColor& rxFace, const QColor& txFace) {
        const auto screen =
            ScreenUntil([&](const QImage& now) { return looksAre(now, rxFace, txFace); }, 20s);
        return screen && looksAre(*screen, rxFace, txFace);
    };
    // A click on the control's middle, and the pointer out of the way again
    // so that no button shows it hovering.
    const auto click = [&](int id) {
        const QPoint at = ControlOnScreen(*looks.dialog, looks.base, client, id).center();
        return Capture({"xdotool", "mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "click",
                        "1", "mousemove", "0", "0"}, 10s)
            .has_value();
    };
    const std::string label = "control client zorvane[" + std::to_string(m_program->Pid()) + "]";

    // Auto Port: the server's port and the unit's RX, without a scan.
    const std::size_t framesBefore = FramesIn(ReadAll(trace)).size();
    ASSERT_TRUE(click(IDC_AUTO_PORT));
    ASSERT_TRUE(comesToLook(green, looks.face)) << "RX not lit after Auto Port";
    ASSERT_TRUE(server->WaitForLog(label, 10s)) << server->Log();
    {
        const std::vector<std::string> frames = FramesIn(ReadAll(trace));
        EXPECT_EQ(std::vector<std::string>(frames.begin() + static_cast<std::ptrdiff_t>(framesBefore), frames.end()),
                  std::vector<std::string>{"FA 53 55 55"})
            << "Auto Port through the server is one State cycle, not a scan";
    }

    // A key from station software, through the server: TX red in the window.
    const testsupport::ProgramResult keyed = testsupport::Rigctl(ZORVANE_RIGCTL, *server, {"T", "1"});
    ASSERT_EQ(keyed.out.find("error"), std::string::npos) << keyed.out;
    const auto lit = ScreenUntil([&](const QImage& screen) { return looksAre(screen, looks.face, red); }, 20s);
    ASSERT_TRUE(lit && looksAre(*lit, looks.face, red)) << "the TX indicator did not follow rigctl's key";
    int white = 0;
    for (int y = tx.top() + 3; y <= tx.bottom() - 3; ++y)
        for (int x = tx.left() + 3; x <= tx.right() - 3; ++x)
            white += lit->pixelColor(x, y) == QColor(255, 255, 255);
    EXPECT_GT(white, 10) << "TX caption in white";

    // The window's own RX and TX go through the server, which names it.
    for (const auto& [id, rxFace, txFace, frame] :
         {std::tuple{IDC_RX, green, looks.face, "FA 52 55 55"}, std::tuple{IDC_TX, looks.face, red, "FA 54 55 55"}}) {
        SCOPED_TRACE(frame);
        const std::size_t mark = server->LogMark();
        const std::size_t before = FramesIn(ReadAll(trace)).size();
        ASSERT_TRUE(click(id));
        ASSERT_TRUE(comesToLook(rxFace, txFace));
        EXPECT_TRUE(server->WaitForLog(label, 10s, mark)) << "the server's log does not name the window:\n"
                                                           << server->Log().substr(mark);
        const std::vector<std::string> frames = FramesIn(ReadAll(trace));
        EXPECT_NE(std::find(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end(), frame), frames.end());
    }

    // The server stops (and brings the unit back to RX as it goes); the
    // window's next RX reaches the unit directly.
    server->Signal(SIGTERM);
    ASSERT_TRUE(server->WaitFor(20s)) << "zorvaned did not stop";
    const std::size_t afterServer = FramesIn(ReadAll(trace)).size();
    ASSERT_TRUE(click(IDC_RX));
    ASSERT_TRUE(comesToLook(green, looks.face)) << "no RX from the window once the server had gone";
    const std::vector<std::string> frames = FramesIn(ReadAll(trace));
    EXPECT_EQ(std::vector<std::string>(frames.begin() + static_cast<std::ptrdiff_t>(afterServer), frames.end()),
              std::vector<std::string>{"FA 52 55 55"})
        << "the direct RX, and nothing else, after the server's end";

    const auto status = EndWithEscape(shown->window);
    ASSERT_TRUE(status) << "still running after Escape";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_NE(ReadAll(notes).find("zorvaned: "), std::string::npos)
        << "the window did not say that the server had gone: " << ReadAll(notes);
    unit.Signal(SIGTERM);
    EXPECT_TRUE(unit.WaitFor(5s));
}

} // namespace

int main(int argc, char** argv)
{
    for (const char* tool : {"Xvfb", "xdotool", "import"}) {
        if (Resolve(tool).empty()) {
            std::printf("skipped: %s is not installed\n", tool);
            return 77;
        }
    }
    // Under AddressSanitizer's strict string checks, the X keyboard library
    // that Qt's X platform loads reports its own bounded strndup of an
    // unterminated name as an overflow. This program and the one it starts
    // are X clients, so they run with that one check relaxed.
    if (const char* options = std::getenv("ASAN_OPTIONS")) {
        std::string relaxed = options;
        const std::string strict = "strict_string_checks=1";
        if (const auto at = relaxed.find(strict); at != std::string::npos) {
            relaxed.replace(at, strict.size(), "strict_string_checks=0");
            ::setenv("ASAN_OPTIONS", relaxed.c_str(), 1);
            ::execv("/proc/self/exe", argv);
            return 2;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
