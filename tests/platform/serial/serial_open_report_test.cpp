// A failed open says on the diagnostics channel which step failed and why:
// the port, the path and where its link points, and the reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/common/diagnostics.h"
#include "platform/common/file_descriptor.h"
#include "platform/serial/serial.h"
#include "tests/platform/serial/counting_backend.h"
#include "tests/platform/serial/port_fixture.h"

namespace porttest {
namespace {

// Refuses the open of the device as the system does for a user without
// the right to it; the real case runs as an unprivileged user in the
// command-line tests.
class PermissionDeniedBackend : public CountingBackend {
public:
    int Open(const char*, int) override
    {
        // Fails as open(2) does, with errno set and -1 returned. The checks before the open still
        // see the real terminal, so the report names the step "open".
        errno = EACCES;
        return -1;
    }
};

class OpenReportTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        // The text is copied into a string, so the test does not depend on how long the pointer
        // stays valid. The sink holds this fixture's address and must not outlive it.
        m_previous = SetDiagnosticSink([this](const char* text) { m_texts.emplace_back(text); });
    }
    void TearDown() override
    {
        // Put back before the fixture goes away, or a later report would be written into a
        // destroyed vector.
        SetDiagnosticSink(m_previous);
        PortTest::TearDown();
    }

    // One entry for each report, in order of arrival, which lets a test check that a failed open
    // reports exactly once.
    std::vector<std::string> m_texts;

private:
    DiagnosticSink m_previous;
};

// One way for an open to fail. The error is checked twice, as the value of GetLastError and as the
// number in the text; step and reason are compared word for word.
struct ReportCase {
    const char* situation;
    // Sets the entry com3 up; returns the link target to expect ("" none).
    std::function<std::string(sim::ScopedPortsDirectory&, PseudoTerminal&)> setUp;
    int error;
    std::string step;
    std::string reason;
    // Defaulted so that only the row which needs the denying backend has to mention it.
    bool permissionDenied = false;
};

TEST_F(OpenReportTest, EachFailedStepIsReportedWithItsReason)
{
    // The lambdas capture this by value and build their link targets under it.
    const std::string root = m_config.Root();
    const ReportCase cases[] = {
        {"no entry",
         [](sim::ScopedPortsDirectory& config, PseudoTerminal&) {
             ::unlink(config.Entry(kPort).c_str());
             // With the entry gone there is no link to follow, so the expected text has no " -> "
             // part.
             return std::string();
         },
         ENOENT, "stat", "no such entry"},
        {"dangling link",
         [root](sim::ScopedPortsDirectory& config, PseudoTerminal&) {
             // Nothing is created under this name, which is what leaves the link dangling.
             config.Link(kPort, root + "/unplugged");
             return root + "/unplugged";
         },
         ENOENT, "stat", "dangling link: its target does not exist"},
        {"loop of links",
         [root](sim::ScopedPortsDirectory& config, PseudoTerminal&) {
             ::symlink(config.Entry(kPort).c_str(), (root + "/loop").c_str());
             // The entry points to loop and loop points back to the entry. The report names only
             // the first hop, loop, as following the links would never end.
             config.Link(kPort, root + "/loop");
             return root + "/loop";
         },
         ELOOP, "stat", std::strerror(ELOOP)},
        {"FIFO",
         [root](sim::ScopedPortsDirectory& config, PseudoTerminal&) {
             ::mkfifo((root + "/fifo").c_str(), 0600);
             config.Link(kPort, root + "/fifo");
             return root + "/fifo";
         },
         ENOTTY, "stat", "not a terminal (a FIFO)"},
        {"regular file",
         [root](sim::ScopedPortsDirectory& config, PseudoTerminal&) {
             // Only the file's existence matters, so the descriptor is a temporary that is gone by
             // the end of the statement.
             FileDescriptor(::open((root + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
             config.Link(kPort, root + "/file");
             return root + "/file";
         },
         ENOTTY, "stat", "not a terminal (a regular file)"},
        {"directory",
         [root](sim::ScopedPortsDirectory& config, PseudoTerminal&) {
             // The root is itself a directory, so no other needs to be made.
             config.Link(kPort, root);
             return root;
         },
         ENOTTY, "stat", "not a terminal (a directory)"},
        {"/dev/tty",
         [](sim::ScopedPortsDirectory& config, PseudoTerminal&) {
             config.Link(kPort, "/dev/tty");
             return std::string("/dev/tty");
         },
         EPERM, "stat", "/dev/tty, the controlling terminal of whoever opens it"},
        {"permission denied",
         [](sim::ScopedPortsDirectory&, PseudoTerminal& pty) { return pty.TerminalPath(); },
         EACCES, "open", std::strerror(EACCES), true},
        {"locked by another program",
         [](sim::ScopedPortsDirectory&, PseudoTerminal& pty) {
             ::flock(pty.TerminalFd(), LOCK_EX | LOCK_NB);
             // The lock is taken through the fixture's own descriptor. flock locks belong to the
             // open file description, so the port's separate open conflicts with it even within
             // one process.
             return pty.TerminalPath();
         },
         EBUSY, "lock", "held by another program"},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.situation);
        // Each row starts from a working link, whatever the row before did to the entry.
        m_config.Link(kPort, m_pty.TerminalPath());
        const std::string target = c.setUp(m_config, m_pty);
        m_texts.clear();
        // Declared before the optional that installs it, so it is destroyed after it. Without the
        // flag the optional stays empty and the open runs on the usual backend.
        PermissionDeniedBackend denying;
        std::optional<serial::ScopedBackend> installed;
        if (c.permissionDenied)
            installed.emplace(denying);
        EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
        installed.reset();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        // Fatal, because the comparison below reads the first element.
        ASSERT_EQ(m_texts.size(), 1u);
        // For the FIFO row this gives "CreateFileA failed: Port=Com3 Path=<entry> -> <root>/fifo
        // Step=stat Error=25: not a terminal (a FIFO)", 25 being ENOTTY on Linux.
        std::string expected = "CreateFileA failed: Port=Com3 Path=" + m_config.Entry(kPort);
        if (!target.empty())
            expected += " -> " + target;
        expected += " Step=" + c.step + " Error=" + std::to_string(c.error) + ": " + c.reason;
        EXPECT_EQ(m_texts[0], expected);
        ::flock(m_pty.TerminalFd(), LOCK_UN);
    }
}

// Root opens a line in exclusive mode regardless, and the port layer
// refuses it; anyone else is refused by the system. Both say why.
TEST_F(OpenReportTest, ALineInExclusiveModeIsReportedAsHeld)
{
    ASSERT_EQ(::ioctl(m_pty.TerminalFd(), TIOCEXCL), 0);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    ::ioctl(m_pty.TerminalFd(), TIOCNXCL);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));
    ASSERT_EQ(m_texts.size(), 1u);
    // The refusal comes at a different step for root than for others, so only the part both share
    // is compared. 16 is EBUSY.
    EXPECT_NE(m_texts[0].find("Error=16: held by another program"), std::string::npos) << m_texts[0];
}

TEST_F(OpenReportTest, TheControllingTerminalIsNamedAsSuch)
{
    struct stat terminal {};
    // st_rdev below is the number of the terminal device itself; st_dev would be that of the file
    // system holding its node.
    ASSERT_EQ(::stat(m_pty.TerminalPath().c_str(), &terminal), 0);
    // Claims that the test's pseudo-terminal is the controlling terminal, so the case needs no
    // session set up around it.
    class Controlling : public CountingBackend {
    public:
        explicit Controlling(dev_t device) : m_device(device) {}
        int ControllingTerminal(dev_t* device) override
        {
            *device = m_device;
            return 0;
        }
        dev_t m_device;
    } controlling(terminal.st_rdev);
    serial::ScopedBackend installed(controlling);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    ASSERT_EQ(m_texts.size(), 1u);
    EXPECT_EQ(m_texts[0], "CreateFileA failed: Port=Com3 Path=" + m_config.Entry(kPort) + " -> " +
                              m_pty.TerminalPath() + " Step=stat Error=1: the controlling terminal of this program");
}

// Without a sink the report is not even put together.
TEST_F(OpenReportTest, WithoutASinkNothingIsLookedUp)
{
    // TearDown still restores the earlier sink, as m_previous was saved in SetUp.
    SetDiagnosticSink({});
    // A dangling link, because its report would need the link's target looked up. The open must
    // still fail with ENOENT while the lookup count stays at 0.
    ASSERT_TRUE(m_config.Link(kPort, m_config.Root() + "/unplugged"));
    CountingBackend counting;
    serial::ScopedBackend installed(counting);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    EXPECT_EQ(counting.m_reportLookups, 0);
}

} // namespace
} // namespace porttest
