// The ports listing, run as the real program on a private ports directory.
#include "tests/cli/ctl_fixture.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pty.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/PortListing.h"
#include "tests/support/case_name.h"

namespace {

using testsupport::ProgramResult;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string ThisProcessName()
{
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The simulated unit keeps its terminal side open in this process, so the
// listing names this process as a holder of it.
std::string HeldByThisTest()
{
    return "  held by " + std::to_string(::getpid()) + " (" + ThisProcessName() + ")";
}

TEST_F(CtlTest, PortsShowsEachNameItsDeviceAndWhatIsThere)
{
    sim::SimulatedUnit& unit = StartUnit(2);
    LinkPort(5, Scratch("unplugged-adapter"));
    std::ofstream(Scratch("plain-file")) << "text\n";
    LinkPort(6, Scratch("plain-file"));
    std::ofstream(ports.Ports() + "/com8") << "an entry that is no link\n";
    std::filesystem::create_directory(Scratch("a-directory"));
    LinkPort(10, Scratch("a-directory"));

    const testsupport::ProgramResult result = Ctl({"ports"});
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");

    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 17u) << result.out;
    EXPECT_EQ(lines[0], "ports directory in use: " + ports.Ports());

    auto entry = [this](int n) { return ports.Ports() + "/com" + std::to_string(n); };
    struct Expected {
        int port;
        std::string rest; // after the padded name
    };
    const std::vector<Expected> special{
        {2, entry(2) + " -> " + unit.DevicePath() + "  present  pseudo-terminal" + HeldByThisTest()},
        {5, entry(5) + " -> " + Scratch("unplugged-adapter") + "  dangling link"},
        {6, entry(6) + " -> " + Scratch("plain-file") + "  not a terminal device"},
        {8, entry(8) + "  not a terminal device"},
        {10, entry(10) + " -> " + Scratch("a-directory") + "  not a terminal device"},
    };
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        std::string name = "Com" + std::to_string(n);
        name.resize(5, ' ');
        std::string rest = entry(n) + "  missing";
        for (const Expected& e : special)
            if (e.port == n)
                rest = e.rest;
        EXPECT_EQ(lines[static_cast<std::size_t>(n)], name + "  " + rest);
    }
}

TEST_F(CtlTest, PortsShowsTheResolvedDeviceBehindAChainOfLinks)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    // As with /dev/serial/by-id: the entry points at a stable name, which
    // points at the device.
    const std::string stable = Scratch("by-id-adapter");
    ASSERT_EQ(::symlink(unit.DevicePath().c_str(), stable.c_str()), 0);
    const std::string entry = ports.Ports() + "/com4";
    ASSERT_EQ(::symlink(stable.c_str(), entry.c_str()), 0);

    const testsupport::ProgramResult result = Ctl({"ports"});

    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], "Com4   " + entry + " -> " + stable + " (" + unit.DevicePath() + ")  present  pseudo-terminal" +
                            HeldByThisTest());
}

TEST_F(CtlTest, PortsSaysWhenTheBuiltInTableIsInUse)
{
    std::filesystem::remove_all(ports.Ports());

    const testsupport::ProgramResult result = Ctl({"ports"});

    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 17u) << result.out;
    EXPECT_EQ(lines[0].rfind("built-in table in use", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("no ports directory at " + ports.Ports()), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("Com1   /dev/ttyUSB0  ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[8].rfind("Com8   /dev/ttyUSB7  ", 0), 0u) << lines[8];
    EXPECT_EQ(lines[9].rfind("Com9   /dev/ttyACM0  ", 0), 0u) << lines[9];
    EXPECT_EQ(lines[16].rfind("Com16  /dev/ttyACM7  ", 0), 0u) << lines[16];
}

// A ports directory with no entry leaves the user with no port at all,
// the built-in table being off too: said on standard error, as unmap of
// the last entry says it, with the listing as it was.
struct NoPortCase {
    const char* situation;
    std::function<void(const sim::ScopedPortsDirectory& ports)> make;
    bool said;
};
TESTSUPPORT_PRINTS_SITUATION(NoPortCase)

class NoPortTest : public CtlTest, public ::testing::WithParamInterface<NoPortCase> {};

TEST_P(NoPortTest, PortsSaysWhenTheDirectoryMapsNoPort)
{
    GetParam().make(ports);

    const testsupport::ProgramResult result = Ctl({"ports"});

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Lines(result.out).size(), 17u) << result.out;
    EXPECT_EQ(result.err, GetParam().said ? "zorvane-ctl: the ports directory " + ports.Ports() +
                                                " defines no ports at all; remove it to go back to the built-in "
                                                "table\n"
                                          : std::string());
}

INSTANTIATE_TEST_SUITE_P(
    Directories, NoPortTest,
    ::testing::Values(
        NoPortCase{"an empty directory", [](const sim::ScopedPortsDirectory&) {}, true},
        NoPortCase{"only other files", [](const sim::ScopedPortsDirectory& p) {
                       std::ofstream(p.Ports() + "/com17") << "";
                       std::ofstream(p.Ports() + "/.com3.lock") << "";
                   }, true},
        NoPortCase{"a file in its place", [](const sim::ScopedPortsDirectory& p) {
                       std::filesystem::remove_all(p.Ports());
                       std::ofstream(p.Ports()) << "";
                   }, true},
        NoPortCase{"one dangling entry", [](const sim::ScopedPortsDirectory& p) { p.Link(16, p.Root() + "/gone"); },
                   false},
        NoPortCase{"no directory", [](const sim::ScopedPortsDirectory& p) { std::filesystem::remove_all(p.Ports()); },
                   false}),
    testsupport::SituationName{});

TEST_F(CtlTest, PortsEscapesControlBytesInLinkTargets)
{
    // A newline in a link target would otherwise forge a line of its own,
    // and an escape sequence would reach the terminal.
    LinkPort(3, Scratch("fake\nCom4   forged\x1b[2J"));

    const ProgramResult result = Ctl({"ports"});

    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 17u) << result.out;
    EXPECT_EQ(lines[3], "Com3   " + ports.Ports() + "/com3 -> " + Scratch("fake") + "\\nCom4   forged\\e[2J  dangling link");
    EXPECT_EQ(lines[4], "Com4   " + ports.Ports() + "/com4  missing");
}

TEST_F(CtlTest, PortsEscapesControlBytesInThePortsDirectory)
{
    const std::string home = Scratch("odd\x1b]0;x\a");
    std::filesystem::create_directories(home + "/zorvane/ports");

    const ProgramResult result = Ctl({"ports"}, {"XDG_CONFIG_HOME=" + home});

    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 17u) << result.out;
    EXPECT_EQ(lines[0], "ports directory in use: " + Scratch("odd") + "\\e]0;x\\x07/zorvane/ports");
    EXPECT_EQ(lines[1], "Com1   " + Scratch("odd") + "\\e]0;x\\x07/zorvane/ports/com1  missing");
}

// Every field of a line from outside goes through the escape.
TEST(FormatPort, EscapesEveryTextFromOutside)
{
    ctl::PortDescription port;
    port.name = "Com7";
    port.path = "/p\nath";
    port.linkTarget = "/t\x1b[1marget";
    port.resolved = "/dev/r\x9b";
    port.status = ctl::DeviceStatus::Present;
    port.kind = "USB 0403:6001 product=\"A\xc2\x9b" "B\"";
    port.holders = {{42, "ev\til"}, {43, "plain"}, {44, ""}};

    EXPECT_EQ(ctl::FormatPort(port), "Com7   /p\\nath -> /t\\e[1marget (/dev/r\\x9b)  present  "
                                     "USB 0403:6001 product=\"A\\xc2\\x9bB\"  held by 42 (ev\\til), 43 (plain), 44 (?)");
}

// The listing as an unprivileged user sees it: a device that user may not
// open for reading and writing is there but not usable.
struct PermissionCase {
    const char* situation;
    mode_t modeAsRoot;   // the test runs as root: the listing runs as another user
    mode_t modeAsOwner;  // the test runs unprivileged: the listing runs as the owner
    std::string status;
};
TESTSUPPORT_PRINTS_SITUATION(PermissionCase)

class PermissionTest : public CtlTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionTest, PortsSaysWhetherWeMayOpenTheDevice)
{
    const PermissionCase& c = GetParam();
    const bool root = ::geteuid() == 0;
    sim::SimulatedUnit& unit = StartUnit(3);
    ASSERT_EQ(::chmod(unit.DevicePath().c_str(), root ? c.modeAsRoot : c.modeAsOwner), 0) << unit.DevicePath();
    testsupport::ChildOptions options;
    if (root) {
        options.dropPrivileges = true;
        // The other user must reach the ports directory.
        for (const std::string& dir : {ports.ConfigHome(), ports.ConfigHome() + "/zorvane", ports.Ports()})
            ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
    }

    const ProgramResult result = testsupport::RunProgram(ZORVANE_CTL_PATH, {"ports"}, options);
    if (root && result.failureErrno == EPERM)
        GTEST_SKIP() << "no privilege to change ids here: " << result.failure;

    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "") << "an unreadable process must be passed over without a word";
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 17u) << result.out;
    // This process holds the terminal side; another user cannot see that.
    const std::string holder = root ? "" : HeldByThisTest();
    EXPECT_EQ(lines[3], "Com3   " + unit.LinkPath() + " -> " + unit.DevicePath() + "  " + c.status +
                            "  pseudo-terminal" + holder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionTest,
    ::testing::Values(PermissionCase{"readable and writable", 0606, 0600, "present"},
                      PermissionCase{"readable only", 0604, 0400, "no permission"},
                      PermissionCase{"writable only", 0602, 0200, "no permission"},
                      PermissionCase{"neither", 0600, 0000, "no permission"}),
    testsupport::SituationName{});

// A process that opened a pseudo-terminal without any lock, as a terminal
// program may: the exclusive open cannot see it, the listing names it.
class HolderTest : public CtlTest {
protected:
    void SetUp() override
    {
        CtlTest::SetUp();
        char name[128] = {};
        ASSERT_EQ(::openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        device = name;
        LinkPort(4, device);
    }
    void TearDown() override
    {
        Release();
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }

    // A child that holds the terminal side twice under the given process
    // name until Release; this process lets go of its own copy.
    void StartHolder(const char* processName)
    {
        int ready[2], release[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        // Only async-signal-safe calls in the child: this process has threads.
        m_holder = ::fork();
        ASSERT_GE(m_holder, 0);
        if (m_holder == 0) {
            ::prctl(PR_SET_NAME, processName);
            [[maybe_unused]] const int again = ::dup(m_slave);
            ::close(release[1]);
            [[maybe_unused]] const ssize_t told = ::write(ready[1], "r", 1);
            char byte;
            [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(m_slave);
        m_slave = -1;
    }

    void Release()
    {
        if (m_release >= 0)
            ::close(m_release);
        m_release = -1;
        if (m_holder > 0)
            ::waitpid(m_holder, nullptr, 0);
        m_holder = -1;
    }

    std::string Com4Line()
    {
        const ProgramResult result = Ctl({"ports"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> lines = Lines(result.out);
        return lines.size() == 17u ? lines[4] : "no listing: " + result.out;
    }

    std::string device;
    pid_t m_holder = -1;

private:
    int m_master = -1;
    int m_slave = -1;
    int m_release = -1;
};

TEST_F(HolderTest, PortsNamesTheProcessThatHasTheDeviceOpen)
{
    StartHolder("holder");
    const std::string entry = ports.Ports() + "/com4 -> " + device;

    EXPECT_EQ(Com4Line(), "Com4   " + entry + "  present  pseudo-terminal  held by " + std::to_string(m_holder) +
                              " (holder)");

    Release();
    EXPECT_EQ(Com4Line(), "Com4   " + entry + "  present  pseudo-terminal");
}

TEST_F(HolderTest, PortsEscapesTheHoldersName)
{
    StartHolder("ev\x1b[2Jil\n");

    EXPECT_EQ(Com4Line(), "Com4   " + ports.Ports() + "/com4 -> " + device + "  present  pseudo-terminal  held by " +
                              std::to_string(m_holder) + " (ev\\e[2Jil\\n)");
}

} // namespace
