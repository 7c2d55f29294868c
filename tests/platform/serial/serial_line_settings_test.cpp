// Line settings as the far end of the line sees them.
#include <gtest/gtest.h>

#include <optional>
#include <iterator>
#include <string>
#include <termios.h>
#include <vector>

#include "platform/serial/serial.h"
#include "platform/serial/serial_backend.h"
#include "tests/platform/serial/line_formats.h"
#include "tests/platform/serial/port_fixture.h"

namespace porttest {
namespace {

// Flow control and HUPCL are the port's own: the link's open must leave
// them as they were, whichever way they were.
TEST_F(PortTest, OpenGivesNineSixHundredEightNOneRawAndKeepsFlowControl)
{
    struct Case {
        const char* situation;
        bool handshake; // CRTSCTS
        bool xoff;      // IXOFF
        bool hangUpOnClose;
    } const cases[] = {
        {"flow control and HUPCL on", true, true, true},
        {"flow control and HUPCL off", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        // A fresh terminal's settings (canonical, echo, IXON...) plus the row's.
        termios preset = m_pty.Settings();
        preset.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        preset.c_iflag |= IXON | ICRNL;
        preset.c_oflag |= OPOST | ONLCR;
        preset.c_cflag = c.handshake ? (preset.c_cflag | CRTSCTS) : (preset.c_cflag & ~CRTSCTS);
        preset.c_iflag = c.xoff ? (preset.c_iflag | IXOFF) : (preset.c_iflag & ~IXOFF);
        preset.c_cflag = c.hangUpOnClose ? (preset.c_cflag | HUPCL) : (preset.c_cflag & ~HUPCL);
        cfsetspeed(&preset, B38400);
        ASSERT_TRUE(m_pty.SetSettings(preset));

        const HANDLE port = OpenConfigured();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        const termios seen = m_pty.Settings();
        EXPECT_EQ(cfgetospeed(&seen), static_cast<speed_t>(B9600));
        EXPECT_EQ(cfgetispeed(&seen), static_cast<speed_t>(B9600));
        EXPECT_EQ(seen.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(seen.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(seen.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(seen.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(seen.c_oflag & OPOST, 0u);
        EXPECT_EQ(seen.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
        EXPECT_EQ(seen.c_cc[VMIN], 0);
        EXPECT_EQ(seen.c_cc[VTIME], 0);
        EXPECT_EQ((seen.c_cflag & CRTSCTS) != 0, c.handshake);
        EXPECT_EQ((seen.c_iflag & IXOFF) != 0, c.xoff);
        EXPECT_EQ((seen.c_cflag & HUPCL) != 0, c.hangUpOnClose);

        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
        EXPECT_EQ(dcb.BaudRate, 9600u);
        EXPECT_EQ(dcb.ByteSize, 8);
        EXPECT_EQ(dcb.Parity, NOPARITY);
        EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_EQ(dcb.fAbortOnError, 1u);
        EXPECT_EQ(dcb.fOutX, 0u);
        EXPECT_EQ(dcb.fOutxCtsFlow, c.handshake ? 1u : 0u);
        EXPECT_EQ(dcb.fRtsControl, c.handshake ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fInX, c.xoff ? 1u : 0u);
        EXPECT_EQ(dcb.XonChar, static_cast<char>(seen.c_cc[VSTART]));
        EXPECT_EQ(dcb.XoffChar, static_cast<char>(seen.c_cc[VSTOP]));
        EXPECT_TRUE(CloseHandle(port));
    }
}

// Every byte value crosses the line unchanged both ways: XON/XOFF (0x11,
// 0x13) are not swallowed, CR and NL not translated, no byte taken as a
// signal or an editing key.
TEST_F(PortTest, EveryByteValueCrossesTheLineIntact)
{
    // Linux's defaults for a new terminal, IXON among them.
    termios preset = m_pty.Settings();
    preset.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    preset.c_iflag |= IXON | ICRNL;
    preset.c_oflag |= OPOST | ONLCR;
    ASSERT_TRUE(m_pty.SetSettings(preset));

    const HANDLE port = OpenConfigured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    std::string all;
    for (int value = 0; value < 256; ++value)
        all.push_back(static_cast<char>(value));
    // A frame of the unit's with both flow-control bytes in it, then the rest.
    const std::string frame = "\xFA\x11\x13\x00";
    const std::string sent = std::string(frame.data(), 4) + all;

    ASSERT_TRUE(m_pty.Send(sent.data(), sent.size()));
    std::string received(sent.size(), '\0');
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(port, received.data(), static_cast<DWORD>(received.size()), &read, nullptr));
    ASSERT_EQ(read, sent.size());
    EXPECT_EQ(received, sent);

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, sent.data(), static_cast<DWORD>(sent.size()), &written, nullptr));
    EXPECT_EQ(written, sent.size());
    EXPECT_EQ(m_pty.Receive(sent.size() + 1), sent);
    EXPECT_TRUE(CloseHandle(port));
}

// Reads the port's settings, changes the line format and writes them back.
BOOL SetFormat(HANDLE port, DWORD baudRate, BYTE byteSize, BYTE parity, BYTE stopBits)
{
    DCB dcb{};
    if (!GetCommState(port, &dcb))
        return FALSE;
    dcb.BaudRate = baudRate;
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    return SetCommState(port, &dcb);
}

// Stands in for a UART that takes every line format: it keeps the settings
// it is given and reports them back. A pseudo-terminal cannot show these
// formats, as it forces 8 data bits and no parity.
class EveryFormatBackend : public serial::SystemBackend {
public:
    int GetAttributes(int fd, termios* settings) override
    {
        if (!m_kept)
            return SystemBackend::GetAttributes(fd, settings);
        *settings = *m_kept;
        return 0;
    }
    int SetAttributes(int, const termios* settings) override
    {
        m_kept = *settings;
        return 0;
    }
    std::optional<termios> m_kept;
};

TEST_F(PortTest, SetCommStateGivesTheDriverEveryLineFormatAsAsked)
{
    // Space parity with 1.5 stop bits on top of the shared formats.
    const LineFormat alsoSpaceOneAndAHalf{"300 5 space 1.5", 300, 5, SPACEPARITY, ONE5STOPBITS,
                                          B300, CS5, PARENB | CMSPAR, true};
    std::vector<LineFormat> formats(std::begin(kLineFormats), std::end(kLineFormats));
    formats.push_back(alsoSpaceOneAndAHalf);

    EveryFormatBackend uart;
    serial::ScopedBackend installed(uart);
    const HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    for (const LineFormat& c : formats) {
        SCOPED_TRACE(c.situation);
        ASSERT_TRUE(SetFormat(port, c.baudRate, c.byteSize, c.parity, c.stopBits)) << GetLastError();

        ASSERT_TRUE(uart.m_kept);
        ExpectLineFormat(*uart.m_kept, c);

        DCB back{};
        ASSERT_TRUE(GetCommState(port, &back));
        ExpectDcbFormat(back, c);
    }
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(PortTest, APseudoTerminalTakesSpeedsAndStopBits)
{
    const HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFormat(port, 115200, 8, NOPARITY, TWOSTOPBITS)) << GetLastError();
    const termios seen = m_pty.Settings();
    EXPECT_EQ(cfgetospeed(&seen), static_cast<speed_t>(B115200));
    EXPECT_NE(seen.c_cflag & CSTOPB, 0u);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(PortTest, SetCommStateRefusesWhatTheLineCannotDoAndChangesNothing)
{
    std::vector<RefusedFormat> formats(std::begin(kRefusedFormats), std::end(kRefusedFormats));
    // Valid values that this driver does not take: they must not be
    // reported as in force.
    formats.push_back({"seven data bits on a pseudo-terminal", 9600, 7, NOPARITY, ONESTOPBIT});
    formats.push_back({"even parity on a pseudo-terminal", 9600, 8, EVENPARITY, ONESTOPBIT});

    const HANDLE port = OpenConfigured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const termios before = m_pty.Settings();
    for (const RefusedFormat& c : formats) {
        SCOPED_TRACE(c.situation);
        EXPECT_FALSE(SetFormat(port, c.baudRate, c.byteSize, c.parity, c.stopBits));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
        const termios after = m_pty.Settings();
        EXPECT_TRUE(SameLineSettings(before, after));
    }
    EXPECT_TRUE(CloseHandle(port));
}

} // namespace
} // namespace porttest
