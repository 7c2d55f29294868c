// A port's terminal may be another program's: close puts back the line
// settings the open found, once its own line has been used.
#include <gtest/gtest.h>

#include <string>

#include "platform/serial/serial.h"
#include "tests/platform/serial/counting_backend.h"
#include "tests/platform/serial/port_fixture.h"

namespace porttest {
namespace {

const std::string kProbe("\xFA\x78\x00\x00", 4);

// A command on the line: the probe out, a reply in.
void UseTheLine(HANDLE port, PseudoTerminal& pty)
{
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(port, kProbe.data(), 4, &written, nullptr));
    EXPECT_EQ(pty.Receive(4), kProbe);
    ASSERT_TRUE(pty.Send("\xFA\x78R", 4));
    char reply[4] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(port, reply, 4, &read, nullptr));
    EXPECT_EQ(read, 4u);
}

TEST_F(PortTest, CloseLeavesACookedTerminalAsItWas)
{
    // A new pseudo-terminal is cooked: echo, line editing, output processing.
    const termios before = m_pty.Settings();
    ASSERT_TRUE(before.c_lflag & ECHO);
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(before.c_oflag & OPOST);

    const HANDLE port = OpenConfigured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const termios inUse = m_pty.Settings();
    EXPECT_FALSE(inUse.c_lflag & (ECHO | ICANON));
    EXPECT_EQ(cfgetospeed(&inUse), static_cast<speed_t>(B9600));
    UseTheLine(port, m_pty);
    EXPECT_TRUE(CloseHandle(port));

    EXPECT_TRUE(SameLineSettings(m_pty.Settings(), before)) << "the terminal was left raw";
}

// Settings that are already what the link sets need no call at close.
TEST_F(PortTest, CloseChangesNothingWhenTheOpenChangedNothing)
{
    const HANDLE first = OpenConfigured();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    const termios linkSettings = m_pty.Settings();
    ASSERT_TRUE(CloseHandle(first));
    ASSERT_TRUE(m_pty.SetSettings(linkSettings));

    CountingBackend counting;
    serial::ScopedBackend installed(counting);
    const HANDLE port = OpenConfigured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    UseTheLine(port, m_pty);
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_EQ(counting.m_settingsChanges, 1) << "only SetCommState's own change";
    EXPECT_TRUE(SameLineSettings(m_pty.Settings(), linkSettings));
}

// SetCommState with a DCB read from another port: this open never read
// its own settings, yet close still finds them to put back.
TEST_F(PortTest, CloseRestoresEvenWhenTheDcbCameFromAnotherPort)
{
    PseudoTerminal other;
    ASSERT_TRUE(other.Ok());
    ASSERT_TRUE(m_config.Link(4, other.TerminalPath()));
    termios cooked = m_pty.Settings();
    cfsetspeed(&cooked, B4800);
    ASSERT_TRUE(m_pty.SetSettings(cooked));
    const termios before = m_pty.Settings();

    const HANDLE source = Open("\\\\.\\Com4");
    ASSERT_NE(source, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(source, &dcb));
    dcb.BaudRate = 9600;
    const HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommState(port, &dcb));
    const termios inUse = m_pty.Settings();
    EXPECT_EQ(cfgetospeed(&inUse), static_cast<speed_t>(B9600));
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_TRUE(CloseHandle(source));

    EXPECT_TRUE(SameLineSettings(m_pty.Settings(), before));
}

} // namespace
} // namespace porttest
