// The built program in a real window on a private X server: it shows the
// window "Zorvane" with both indicators in the plain button face, looks the
// same whatever its command line, and ends on Escape.
//
// Exits 77 (skipped) when Xvfb, xdotool or ImageMagick's import is missing.
#include <QApplication>
#include <QImage>
#include <QPalette>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/qtwindowing.h"
#include "res/dialog_template.h"
#include "res/resource.h"
#include "tests/window/private_home.h"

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

// A child process that is ended, and reaped, on every path out; it also
// dies with this process, so a test killed from outside leaves no server.
class Child {
public:
    // stdoutFd: where the child's standard output goes (-1: /dev/null);
    // keepFd: a descriptor the child keeps open across exec (-1: none).
    Child(const std::vector<std::string>& args, int stdoutFd = -1, int keepFd = -1)
    {
        const std::string program = Resolve(args.at(0));
        if (program.empty())
            return;
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::dup2(stdoutFd >= 0 ? stdoutFd : devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            if (keepFd >= 0)
                ::fcntl(keepFd, F_SETFD, 0);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        if (devnull >= 0)
            ::close(devnull);
    }
    ~Child() { Kill(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }

    // The exit status once the child has ended within the time, else none.
    std::optional<int> WaitFor(Clock::duration limit)
    {
        const auto deadline = Clock::now() + limit;
        while (m_pid > 0) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                m_status = status;
                break;
            }
            if (Clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return m_status;
    }

    void Kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        if (!WaitFor(2s)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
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
        m_program.reset();
        m_server.reset();
    }

    struct Shown {
        std::string window;
        QRect geometry;
        QImage screen;
    };

    // Starts the program with the arguments and waits for its window.
    std::optional<Shown> Start(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args{ZORVANE_EXECUTABLE};
        args.insert(args.end(), extra.begin(), extra.end());
        m_program = std::make_unique<Child>(args);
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
        // Give the first paint time to reach the screen.
        std::this_thread::sleep_for(500ms);
        const std::string shot = (m_home.Path() / "shot.png").string();
        if (!Capture({"import", "-window", "root", shot}))
            return std::nullopt;
        shown.screen = QImage(QString::fromStdString(shot)).convertToFormat(QImage::Format_RGB32);
        return shown;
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

    testsupport::PrivateHome m_home;
    std::unique_ptr<Child> m_server;
    std::unique_ptr<Child> m_program;
    std::string m_display;
};

TEST_F(XvfbTest, WindowShowsPlainIndicatorsAndEndsOnEscape)
{
    // The program's colours and metrics, as the toolkit gives them on this server.
    static int argc = 1;
    static char name[] = "zorvane-xvfb-test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const QColor face = QApplication::palette().color(QPalette::Button);
    const QColor highlight = QApplication::palette().color(QPalette::Light);
    const res::DialogTemplate* dialog = res::FindDialogTemplate(IDD_PANEL);
    ASSERT_NE(dialog, nullptr);
    const QSize base = DialogBaseUnits(DialogFont(*dialog), nullptr);

    QImage first;
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--help", "-reverse", "-style", "windows", "foo"}}) {
        SCOPED_TRACE(extra.empty() ? "no arguments" : "arguments");
        const auto shown = Start(extra);
        ASSERT_TRUE(shown) << "no window named Zorvane";
        EXPECT_EQ(shown->geometry.width(), MulDiv(dialog->cx, base.width(), 4));
        EXPECT_EQ(shown->geometry.height(), MulDiv(dialog->cy, base.height(), 8));

        for (int id : {IDC_RX, IDC_TX}) {
            SCOPED_TRACE(id);
            const res::ControlTemplate* control = nullptr;
            for (const res::ControlTemplate& c : dialog->controls)
                if (c.id == id)
                    control = &c;
            ASSERT_NE(control, nullptr);
            const QPoint origin = shown->geometry.topLeft() +
                QPoint(MulDiv(control->x, base.width(), 4), MulDiv(control->y, base.height(), 8));
            const int height = MulDiv(control->cy, base.height(), 8);
            EXPECT_EQ(shown->screen.pixelColor(origin + QPoint(6, height / 2)), face) << "face";
            EXPECT_EQ(shown->screen.pixelColor(origin + QPoint(0, height / 2)), highlight) << "frame";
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
