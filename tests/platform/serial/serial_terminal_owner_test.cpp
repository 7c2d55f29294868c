// Terminals that are no port although they are terminals: /dev/tty, the
// console, the pseudo-terminal multiplexer, virtual consoles and the
// controlling terminal. Nothing is written to them or set on them; most
// are refused before they are opened.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/serial/port_map.h"
#include "platform/serial/serial.h"
#include "tests/platform/serial/counting_backend.h"
#include "tests/platform/serial/port_fixture.h"

namespace porttest {
namespace {

TEST(TerminalNotOwned, IsDecidedFromTheDeviceNumber)
{
    const dev_t controlling = makedev(136, 3);
    struct Case {
        const char* situation;
        dev_t device;
        bool refused;
    } const cases[] = {
        {"/dev/tty", makedev(5, 0), true},
        {"/dev/console", makedev(5, 1), true},
        {"/dev/ptmx and /dev/pts/ptmx", makedev(5, 2), true},
        {"another device of major 5", makedev(5, 3), false},
        {"virtual console tty0", makedev(4, 0), true},
        {"last virtual console tty63", makedev(4, 63), true},
        {"first UART ttyS0", makedev(4, 64), false},
        {"UART ttyS5", makedev(4, 69), false},
        {"the controlling terminal pts/3", makedev(136, 3), true},
        {"another pseudo-terminal pts/4", makedev(136, 4), false},
        {"USB adapter ttyUSB0", makedev(188, 0), false},
        {"USB modem ttyACM0", makedev(166, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        EXPECT_EQ(serial::TerminalNotOwnedReason(c.device, controlling) != nullptr, c.refused);
    }
    EXPECT_EQ(serial::TerminalNotOwnedReason(makedev(136, 3), 0), nullptr) << "no controlling terminal";
}

// The system's own terminals as ports entries: refused before the open,
// whoever runs the test.
TEST_F(PortTest, AnEntryForASystemTerminalIsRefusedBeforeItIsOpened)
{
    const char* const devices[] = {"/dev/tty", "/dev/console", "/dev/ptmx", "/dev/pts/ptmx", "/dev/tty0", "/dev/tty1"};
    int tried = 0;
    for (const char* device : devices) {
        SCOPED_TRACE(device);
        struct stat info {};
        if (::stat(device, &info) != 0 || !S_ISCHR(info.st_mode))
            continue; // not on this machine
        ++tried;
        ASSERT_TRUE(m_config.Link(kPort, device));
        CountingBackend counting;
        serial::ScopedBackend installed(counting);
        EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EPERM));
        EXPECT_EQ(counting.m_opens, 0);
    }
    EXPECT_GT(tried, 0) << "no system terminal to try";
}

// A backend for one open whose entry was swapped between the stat and the
// open: the stat sees the harmless pseudo-terminal, the open gets the
// device the entry points at now.
class SwappedEntryBackend : public CountingBackend {
public:
    explicit SwappedEntryBackend(std::string harmless) : m_harmless(std::move(harmless)) {}
    int Stat(const char*, struct stat* info) override { return CountingBackend::Stat(m_harmless.c_str(), info); }

private:
    std::string m_harmless;
};

// The controlling terminal as this process's backend reports it, from the
// given reading on (the first is 1): a later one models a terminal
// acquired between the stat and the open.
class ControllingTerminalBackend : public CountingBackend {
public:
    ControllingTerminalBackend(dev_t reported, int fromReading) : m_reported(reported), m_fromReading(fromReading) {}
    int ControllingTerminal(dev_t* device) override
    {
        *device = ++m_readings >= m_fromReading ? m_reported : 0;
        return 0;
    }

private:
    dev_t m_reported;
    int m_fromReading;
    int m_readings = 0;
};

TEST_F(PortTest, ATerminalNotOwnedIsRefusedAndNothingIsWrittenOrSet)
{
    struct stat terminal {};
    ASSERT_EQ(::stat(m_pty.TerminalPath().c_str(), &terminal), 0);
    const termios before = m_pty.Settings();

    struct Case {
        const char* situation;
        std::string entryTarget;
        std::function<std::unique_ptr<CountingBackend>()> backend;
        bool openedFirst; // refused only once the descriptor showed it
    } const cases[] = {
        {"the controlling terminal by another name", m_pty.TerminalPath(),
         [&] { return std::make_unique<ControllingTerminalBackend>(terminal.st_rdev, 1); }, false},
        {"a controlling terminal acquired after the stat", m_pty.TerminalPath(),
         [&] { return std::make_unique<ControllingTerminalBackend>(terminal.st_rdev, 2); }, true},
        {"entry swapped to the pseudo-terminal multiplexer", "/dev/ptmx",
         [this] { return std::make_unique<SwappedEntryBackend>(m_pty.TerminalPath()); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        ASSERT_TRUE(m_config.Link(kPort, c.entryTarget));
        const std::unique_ptr<CountingBackend> backend = c.backend();
        {
            serial::ScopedBackend installed(*backend);
            EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(EPERM));
        }
        EXPECT_EQ(backend->m_opens, c.openedFirst ? 1 : 0);
        EXPECT_EQ(backend->m_writes, 0);
        EXPECT_EQ(backend->m_settingsChanges, 0);
        EXPECT_TRUE(backend->m_flushes.empty());
        EXPECT_EQ(m_pty.Receive(4, 20), "");
        EXPECT_TRUE(SameLineSettings(m_pty.Settings(), before));
    }
    // The same terminal, once it is no longer the controlling one, is a port.
    ASSERT_TRUE(m_config.Link(kPort, m_pty.TerminalPath()));
    const HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(port));
}

} // namespace
} // namespace porttest
