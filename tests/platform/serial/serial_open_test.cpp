// Opening and closing ports: exclusive use, the sixteen names, and handles
// that are no longer (or never were) open.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <vector>

#include "platform/serial/serial.h"
#include "tests/platform/serial/counting_backend.h"
#include "tests/platform/serial/port_fixture.h"
#include "tests/platform/serial/pseudo_terminal.h"

namespace porttest {
namespace {

// The terminal's exclusive flag (TIOCEXCL), as any descriptor of it sees it.
int ExclusiveFlag(int terminalFd)
{
    int flag = -1;
    if (::ioctl(terminalFd, TIOCGEXCL, &flag) != 0)
        return -1;
    return flag;
}

TEST_F(PortTest, ASecondOpenFailsWhileTheFirstHoldsThePort)
{
    const HANDLE first = Open();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ExclusiveFlag(m_pty.TerminalFd()), 1);

    // Tests may run as root, which TIOCEXCL does not keep out; the lock does.
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));
    EXPECT_EQ(ExclusiveFlag(m_pty.TerminalFd()), 1) << "the refused open released the holder's flag";

    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(ExclusiveFlag(m_pty.TerminalFd()), 0) << "the exclusive flag outlived the close";
    const HANDLE again = Open();
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(again));
}

TEST_F(PortTest, APortAnotherProgramHasLockedIsRefused)
{
    ASSERT_EQ(::flock(m_pty.TerminalFd(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));
    EXPECT_EQ(ExclusiveFlag(m_pty.TerminalFd()), 0);

    ASSERT_EQ(::flock(m_pty.TerminalFd(), LOCK_UN), 0);
    const HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(port));
}

// Another program holds the line in exclusive mode (TIOCEXCL) without a
// lock. Unprivileged, the system refuses the open; as root the open goes
// through and the port layer must see the mode itself. Either way the
// holder keeps its mode: clearing it at our close would take the line
// from under it.
TEST_F(PortTest, ALineInAnotherProgramsExclusiveModeIsRefusedAndKeepsItsMode)
{
    ASSERT_EQ(::ioctl(m_pty.TerminalFd(), TIOCEXCL), 0);
    const termios before = m_pty.Settings();
    CountingBackend counting;
    {
        serial::ScopedBackend installed(counting);
        EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));
    }
    EXPECT_EQ(ExclusiveFlag(m_pty.TerminalFd()), 1) << "the holder's exclusive mode was cleared";
    EXPECT_EQ(counting.m_writes, 0);
    EXPECT_EQ(counting.m_settingsChanges, 0);
    EXPECT_EQ(m_pty.Receive(4, 20), "");
    EXPECT_TRUE(SameLineSettings(m_pty.Settings(), before));

    // Once the holder lets go, the line is a port again.
    ASSERT_EQ(::ioctl(m_pty.TerminalFd(), TIOCNXCL), 0);
    const HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(port));
}

// Com10 to Com16 must not be taken for Com1 and a digit; each name reaches
// its own device, all sixteen open at once.
TEST_F(PortTest, AllSixteenNamesReachTheirOwnDevice)
{
    std::vector<std::unique_ptr<PseudoTerminal>> terminals;
    for (int number = 1; number <= 16; ++number) {
        terminals.push_back(std::make_unique<PseudoTerminal>());
        ASSERT_TRUE(terminals.back()->Ok());
        ASSERT_TRUE(m_config.Link(number, terminals.back()->TerminalPath()));
    }

    std::vector<HANDLE> ports;
    for (int number = 1; number <= 16; ++number) {
        SCOPED_TRACE(number);
        const std::string path = std::string("\\\\.\\") + (number % 2 ? "COM" : "com") + std::to_string(number);
        const HANDLE port = Open(path.c_str());
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Configure(port));
        ports.push_back(port);
    }
    for (int number = 1; number <= 16; ++number) {
        SCOPED_TRACE(number);
        const unsigned char mark = static_cast<unsigned char>(0xA0 + number);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(ports[number - 1], &mark, 1, &written, nullptr));
        EXPECT_EQ(written, 1u);
        EXPECT_EQ(terminals[number - 1]->Receive(1), std::string(1, static_cast<char>(mark)));
    }
    for (HANDLE port : ports)
        EXPECT_TRUE(CloseHandle(port));
}

// Every call that takes a handle, made on a handle that is not open.
struct HandleCall {
    const char* name;
    std::function<BOOL(HANDLE)> call;
};

std::vector<HandleCall> HandleCalls()
{
    return {
        {"SetupComm", [](HANDLE h) { return SetupComm(h, 128, 128); }},
        {"GetCommState",
         [](HANDLE h) {
             DCB dcb{};
             dcb.BaudRate = 1234;
             const BOOL result = GetCommState(h, &dcb);
             EXPECT_EQ(dcb.BaudRate, 1234u) << "the DCB changed although the call failed";
             return result;
         }},
        {"SetCommState",
         [](HANDLE h) {
             DCB dcb{};
             dcb.BaudRate = 9600;
             dcb.ByteSize = 8;
             return SetCommState(h, &dcb);
         }},
        {"GetCommTimeouts",
         [](HANDLE h) {
             COMMTIMEOUTS timeouts{7, 7, 7, 7, 7};
             const BOOL result = GetCommTimeouts(h, &timeouts);
             EXPECT_EQ(timeouts.ReadIntervalTimeout, 7u);
             return result;
         }},
        {"SetCommTimeouts",
         [](HANDLE h) {
             COMMTIMEOUTS timeouts = kLinkTimeouts;
             return SetCommTimeouts(h, &timeouts);
         }},
        {"WriteFile",
         [](HANDLE h) {
             const unsigned char frame[4] = {0xFA, 0x78, 0, 0};
             DWORD written = 99;
             const BOOL result = WriteFile(h, frame, 4, &written, nullptr);
             EXPECT_EQ(written, 0u);
             return result;
         }},
        {"ReadFile",
         [](HANDLE h) {
             unsigned char reply[4] = {};
             DWORD read = 99;
             const BOOL result = ReadFile(h, reply, 4, &read, nullptr);
             EXPECT_EQ(read, 0u);
             return result;
         }},
        {"CloseHandle", [](HANDLE h) { return CloseHandle(h); }},
    };
}

// Checks that every call that takes a port handle refuses this one as no
// open port (EBADF).
void ExpectEveryCallRefuses(HANDLE handle)
{
    for (const HandleCall& c : HandleCalls()) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
}

TEST_F(PortTest, CallsOnAHandleThatIsNotOpenFailWithBadHandle)
{
    const HANDLE closed = OpenConfigured();
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));

    struct Case {
        const char* situation;
        HANDLE handle;
    } const handles[] = {
        {"closed handle", closed},
        {"invalid handle value", INVALID_HANDLE_VALUE},
        {"null", nullptr},
        {"made-up value", reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5a5a5a5a5a5aULL))},
        {"small made-up value", reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(1))},
    };
    for (const Case& h : handles) {
        SCOPED_TRACE(h.situation);
        ExpectEveryCallRefuses(h.handle);
    }
}

// The link keeps g_hPort after Close; the next open may take the same slot
// of the port table. The stale copy must not reach the new port.
TEST_F(PortTest, AStaleHandleDoesNotReachTheOpenThatFollowedIt)
{
    const HANDLE stale = OpenConfigured();
    ASSERT_NE(stale, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(stale));
    const HANDLE current = OpenConfigured();
    ASSERT_NE(current, INVALID_HANDLE_VALUE);
    EXPECT_NE(current, stale);

    ExpectEveryCallRefuses(stale);

    // The current open was not touched: it still writes, with its own
    // time-outs, and closes once.
    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(GetCommTimeouts(current, &timeouts));
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, kLinkTimeouts.ReadTotalTimeoutConstant);
    const unsigned char byte = 0x42;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(current, &byte, 1, &written, nullptr));
    EXPECT_EQ(m_pty.Receive(1), "B");
    EXPECT_TRUE(CloseHandle(current));
    EXPECT_FALSE(CloseHandle(current));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
}

TEST_F(PortTest, ANewOpenStartsWithNoTimeOutsAndAbortOnErrorOff)
{
    const HANDLE first = OpenConfigured();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(first));

    const HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS timeouts{1, 1, 1, 1, 1};
    ASSERT_TRUE(GetCommTimeouts(port, &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.fAbortOnError, 0u);
    EXPECT_TRUE(CloseHandle(port));
}

} // namespace
} // namespace porttest
