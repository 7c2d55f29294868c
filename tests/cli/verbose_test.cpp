// `zorvane-ctl --verbose` says why a port could not be opened: the failed
// step, the entry and its link target, and the reason. Run as the real
// program, some in a session of their own with a pseudo-terminal as
// controlling terminal, or as an unprivileged user.
#include "tests/cli/ctl_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/case_name.h"

namespace {

const std::vector<std::string> kStateOnCom3{"--verbose", "state", "--port", "Com3"};
constexpr const char* kFailedOpen = "zorvane-ctl: diagnostic: CreateFileA failed: Port=Com3 Path=";
constexpr const char* kSetupFailed = "zorvane-ctl: Setup failed\n";

// A pseudo-terminal that the test holds on both sides, so that neither
// side sees a hang-up when the program under test closes its own.
class Terminal {
public:
    Terminal()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0)
            return;
        m_path = name;
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Terminal()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool Ok() const { return m_master >= 0 && m_slave >= 0; }
    const std::string& Path() const { return m_path; }
    int Slave() const { return m_slave; }

    termios Settings() const
    {
        termios settings{};
        ::tcgetattr(m_master, &settings);
        return settings;
    }
    // What reached the far end; the program has ended, so whatever it
    // wrote is on its way already.
    std::string Received() const
    {
        std::string bytes;
        pollfd wait{m_master, POLLIN, 0};
        while (::poll(&wait, 1, 100) == 1 && (wait.revents & POLLIN)) {
            char chunk[256];
            const ssize_t n = ::read(m_master, chunk, sizeof chunk);
            if (n <= 0)
                break;
            bytes.append(chunk, static_cast<size_t>(n));
        }
        return bytes;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

bool SameSettings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetospeed(&a) == cfgetospeed(&b);
}

// How the child is set up before it becomes zorvane-ctl.
struct ChildSetup {
    bool newSession = false;         // setsid: no controlling terminal
    std::string controllingTerminal; // then this one as its controlling terminal
    bool dropToNobody = false;       // setresgid/setresuid to 65534
};

// Runs zorvane-ctl in a child set up as asked; standard error is collected,
// standard input and output are /dev/null. Killed after 20 s.
testsupport::ProgramResult RunCtlAs(const std::vector<std::string>& arguments, const ChildSetup& setup)
{
    testsupport::ChildOptions options;
    options.out = testsupport::Stream::DevNull;
    options.newSession = setup.newSession;
    options.controllingTerminal = setup.controllingTerminal;
    options.dropPrivileges = setup.dropToNobody;
    return testsupport::RunProgram(ZORVANE_CTL_PATH, arguments, options);
}

class VerboseTest : public CtlTest {
protected:
    // The run failed at set-up, and its report names the reason.
    void ExpectRefused(const testsupport::ProgramResult& result, const std::string& reason)
    {
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find(kFailedOpen), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
        EXPECT_TRUE(result.err.ends_with(kSetupFailed)) << result.err;
    }
};

struct EntryCase {
    const char* situation;
    // Makes the entry (ports/com3) as the case needs; home is the private
    // configuration home, for the things it points at.
    std::function<void(const std::string& entry, const std::string& home)> makeEntry;
    std::string reason;
};
TESTSUPPORT_PRINTS_SITUATION(EntryCase)

class EntryReportTest : public VerboseTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryReportTest, NamesTheReason)
{
    GetParam().makeEntry(ports.Ports() + "/com3", ports.ConfigHome());
    ExpectRefused(Ctl(kStateOnCom3), GetParam().reason);
}

void Link(const std::string& target, const std::string& entry)
{
    ASSERT_EQ(::symlink(target.c_str(), entry.c_str()), 0) << entry;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, EntryReportTest,
    ::testing::Values(
        EntryCase{"missing entry", [](const std::string&, const std::string&) {}, "Step=stat Error=2: no such entry"},
        EntryCase{"dangling link",
                  [](const std::string& entry, const std::string& home) { Link(home + "/unplugged", entry); },
                  "/unplugged Step=stat Error=2: dangling link"},
        EntryCase{"loop of links",
                  [](const std::string& entry, const std::string& home) {
                      Link(home + "/loop", entry);
                      Link(entry, home + "/loop");
                  },
                  std::string("Step=stat Error=40: ") + std::strerror(ELOOP)},
        EntryCase{"FIFO",
                  [](const std::string& entry, const std::string& home) {
                      ASSERT_EQ(::mkfifo((home + "/fifo").c_str(), 0600), 0);
                      Link(home + "/fifo", entry);
                  },
                  "Step=stat Error=25: not a terminal (a FIFO)"},
        EntryCase{"regular file",
                  [](const std::string& entry, const std::string& home) {
                      ::close(::open((home + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                      Link(home + "/file", entry);
                  },
                  "Step=stat Error=25: not a terminal (a regular file)"},
        EntryCase{"dev tty",
                  [](const std::string& entry, const std::string&) { Link("/dev/tty", entry); },
                  "-> /dev/tty Step=stat Error=1: /dev/tty, the controlling terminal of whoever opens it"}),
    testsupport::SituationName{});

TEST_F(VerboseTest, APortAnotherProgramHoldsIsReportedAsHeld)
{
    Terminal terminal;
    ASSERT_TRUE(terminal.Ok());
    ASSERT_EQ(::flock(terminal.Slave(), LOCK_EX | LOCK_NB), 0);
    LinkPort(3, terminal.Path());
    ExpectRefused(Ctl(kStateOnCom3), "Step=lock Error=16: held by another program");
    EXPECT_EQ(terminal.Received(), "");
}

// The permission the device's mode refuses, for a user who really lacks
// it: as root the child drops to nobody, otherwise the mode is 000.
TEST_F(VerboseTest, PermissionDeniedIsReportedForAnUnprivilegedUser)
{
    Terminal terminal;
    ASSERT_TRUE(terminal.Ok());
    LinkPort(3, terminal.Path());
    const bool root = ::geteuid() == 0;
    if (root) {
        // nobody must reach the entry, and be refused the device alone.
        for (const std::string& folder : {ports.ConfigHome(), ports.ConfigHome() + "/zorvane", ports.Ports()})
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;
        ASSERT_EQ(::chmod(terminal.Path().c_str(), 0600), 0);
    } else {
        ASSERT_EQ(::chmod(terminal.Path().c_str(), 0), 0);
    }
    ChildSetup setup;
    setup.dropToNobody = root;
    const testsupport::ProgramResult result = RunCtlAs(kStateOnCom3, setup);
    ASSERT_FALSE(result.timedOut);
    ExpectRefused(result, std::string("Step=open Error=13: ") + std::strerror(EACCES));
    EXPECT_EQ(terminal.Received(), "");
}

// zorvane-ctl in a session of its own whose controlling terminal is a
// pseudo-terminal; its ports entry leads to that very terminal.
struct ControllingCase {
    const char* situation;
    bool withControllingTerminal;
    bool entryIsDevTty; // else a link to a link to the terminal's own path
    std::string reason;
};
TESTSUPPORT_PRINTS_SITUATION(ControllingCase)

class ControllingTerminalTest : public VerboseTest, public ::testing::WithParamInterface<ControllingCase> {};

TEST_P(ControllingTerminalTest, IsRefusedAndLeftAsItWas)
{
    const ControllingCase& c = GetParam();
    Terminal terminal;
    ASSERT_TRUE(terminal.Ok());
    if (c.entryIsDevTty) {
        LinkPort(3, "/dev/tty");
    } else {
        ASSERT_EQ(::symlink(terminal.Path().c_str(), Scratch("my-terminal").c_str()), 0);
        LinkPort(3, Scratch("my-terminal"));
    }
    const termios before = terminal.Settings();

    ChildSetup setup;
    setup.newSession = true;
    if (c.withControllingTerminal)
        setup.controllingTerminal = terminal.Path();
    const testsupport::ProgramResult result = RunCtlAs(kStateOnCom3, setup);
    ASSERT_FALSE(result.timedOut);
    // Decided from the stat, before anything was opened.
    ExpectRefused(result, "Step=stat Error=1: " + c.reason);
    EXPECT_EQ(terminal.Received(), "") << "the probe reached the user's terminal";
    EXPECT_TRUE(SameSettings(terminal.Settings(), before)) << "the user's terminal was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ControllingTerminalTest,
    ::testing::Values(
        ControllingCase{"own terminal by another name", true, false, "the controlling terminal of this program"},
        ControllingCase{"dev tty with a controlling terminal", true, true, "/dev/tty, the controlling terminal"},
        ControllingCase{"dev tty without a controlling terminal", false, true, "/dev/tty, the controlling terminal"}),
    testsupport::SituationName{});

} // namespace
