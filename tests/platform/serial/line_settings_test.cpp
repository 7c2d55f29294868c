// The translation between DCB and termios, both ways, from tables: no
// terminal is opened, so every format shows, also those a pseudo-terminal
// refuses.
#include <gtest/gtest.h>

#include <optional>
#include <termios.h>

#include "platform/serial/line_settings.h"
#include "tests/platform/serial/line_formats.h"

namespace {

using serial::DcbFromLineSettings;
using serial::LineSettingsOf;
using serial::WantedLineSettings;
using porttest::ExpectDcbFormat;
using porttest::ExpectLineFormat;
using porttest::kLineFormats;
using porttest::kRefusedFormats;
using porttest::LineFormat;
using porttest::RefusedFormat;

// A new terminal's settings as Linux gives them: canonical, echo, signals,
// CR/NL translation and XON on; distinctive special characters and a line
// discipline, so that any that changes shows.
termios FreshTerminal()
{
    termios settings{};
    settings.c_iflag = BRKINT | ICRNL | IXON | IMAXBEL;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = CS8 | CREAD | HUPCL;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    settings.c_line = 3;
    settings.c_cc[VINTR] = 0x03;
    settings.c_cc[VEOF] = 0x04;
    // Not the usual 0x11 and 0x13, so a default put in their place would show. VMIN 1 and VTIME 5
    // below are not zero either, so the later checks for zero prove that the translation cleared
    // them.
    settings.c_cc[VSTART] = 0x51;
    settings.c_cc[VSTOP] = 0x53;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 5;
    cfsetspeed(&settings, B38400);
    return settings;
}

DCB DcbFor(DWORD baudRate, BYTE byteSize, BYTE parity, BYTE stopBits)
{
    // Starts from a DCB read from the fresh terminal, so that whatever lies outside the four
    // format fields has the terminal's values and only the format varies between cases.
    DCB dcb = DcbFromLineSettings(FreshTerminal());
    dcb.BaudRate = baudRate;
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    return dcb;
}

// Each TEST_P below runs once for each entry of kLineFormats. The starting terminal is 38400 8N1
// and no entry has that rate, so the speed must change in every case.
class WantedFormatTest : public ::testing::TestWithParam<LineFormat> {};

TEST_P(WantedFormatTest, AsksForTheDcbsFormat)
{
    const LineFormat& c = GetParam();
    const std::optional<termios> wanted =
        WantedLineSettings(DcbFor(c.baudRate, c.byteSize, c.parity, c.stopBits), FreshTerminal());
    ASSERT_TRUE(wanted);
    ExpectLineFormat(*wanted, c);
}

// Read back, the format is the DCB's again.
TEST_P(WantedFormatTest, ReadsBackAsTheSameDcb)
{
    const LineFormat& c = GetParam();
    const std::optional<termios> wanted =
        WantedLineSettings(DcbFor(c.baudRate, c.byteSize, c.parity, c.stopBits), FreshTerminal());
    ASSERT_TRUE(wanted);
    // Stop bits can only be read together with the data bits: 300 5N1.5 is held as CS5 with
    // CSTOPB, the same flag that means two stop bits in 115200 8O2, and must come back as
    // ONE5STOPBITS.
    ExpectDcbFormat(DcbFromLineSettings(*wanted), c);
}

// Whatever the format, the line is a raw binary channel that our own
// poll() loop waits on.
TEST_P(WantedFormatTest, IsRawWithXonOffAndNoDriverWait)
{
    const LineFormat& c = GetParam();
    const std::optional<termios> wanted =
        WantedLineSettings(DcbFor(c.baudRate, c.byteSize, c.parity, c.stopBits), FreshTerminal());
    ASSERT_TRUE(wanted);
    // The fresh terminal has ICANON, ECHO, ISIG, IEXTEN, OPOST, IXON, ICRNL and BRKINT on, so
    // these must really be cleared. The other flags in the masks start off and must stay off.
    EXPECT_EQ(wanted->c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(wanted->c_oflag & OPOST, 0u);
    EXPECT_EQ(wanted->c_iflag & (IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP | PARMRK), 0u);
    // CREAD is on from the start, but CLOCAL has to be added: with it the driver ignores the
    // modem's carrier line.
    EXPECT_EQ(wanted->c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // With both at zero a read returns at once with whatever has arrived, possibly nothing, which
    // leaves the waiting to poll().
    EXPECT_EQ(wanted->c_cc[VMIN], 0);
    EXPECT_EQ(wanted->c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, WantedFormatTest, ::testing::ValuesIn(kLineFormats));

TEST(WantedLineSettings, RefusesWhatThisLayerDoesNotSupport)
{
    for (const RefusedFormat& c : kRefusedFormats) {
        SCOPED_TRACE(c.situation);
        // A refusal is an empty optional. Rate 0 is refused although termios has B0, since that
        // asks to hang up. 1.5 stop bits are refused with six or eight data bits but accepted with
        // five, as kLineFormats shows.
        EXPECT_FALSE(WantedLineSettings(DcbFor(c.baudRate, c.byteSize, c.parity, c.stopBits), FreshTerminal()));
    }
}

TEST(WantedLineSettings, SetsTheFlowControlAndParityCheckTheDcbNames)
{
    // In the first two cases each switch starts opposite to what the DCB asks, so leaving it as
    // read fails. The last two swap handshake and XOFF, so that taking one for the other shows.
    struct Case {
        const char* situation;
        bool readHandshake, readXoff, readParityCheck; // as the terminal had them
        DWORD ctsFlow, inX, checkParity;               // as the DCB asks
    } const cases[] = {
        {"all switched on", false, false, false, 1, 1, 1},
        {"all switched off", true, true, true, 0, 0, 0},
        {"CTS/RTS handshake alone", false, true, false, 1, 0, 0},
        {"XOFF alone", true, false, false, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        termios read = FreshTerminal();
        read.c_cflag = c.readHandshake ? read.c_cflag | CRTSCTS : read.c_cflag & ~CRTSCTS;
        read.c_iflag = c.readXoff ? read.c_iflag | IXOFF : read.c_iflag & ~IXOFF;
        read.c_iflag = c.readParityCheck ? read.c_iflag | INPCK : read.c_iflag & ~INPCK;
        // Read before the three fields are replaced, so that the DCB and the terminal disagree and
        // the DCB has to win.
        DCB dcb = DcbFromLineSettings(read);
        dcb.fOutxCtsFlow = c.ctsFlow;
        dcb.fInX = c.inX;
        dcb.fParity = c.checkParity;

        const std::optional<termios> wanted = WantedLineSettings(dcb, read);
        ASSERT_TRUE(wanted);
        EXPECT_EQ((wanted->c_cflag & CRTSCTS) != 0, c.ctsFlow != 0);
        EXPECT_EQ((wanted->c_iflag & IXOFF) != 0, c.inX != 0);
        EXPECT_EQ((wanted->c_iflag & INPCK) != 0, c.checkParity != 0);
    }
}

// XON output flow control would swallow 0x11 and 0x13 of a reply: it goes
// even when the terminal had it and the DCB says so.
TEST(WantedLineSettings, ClearsXonWhateverTheDcbSays)
{
    termios read = FreshTerminal();
    read.c_iflag |= IXON;
    DCB dcb = DcbFromLineSettings(read);
    // Without this the test could pass for nothing: the DCB must really ask for XON before the
    // translation can be seen to ignore it.
    ASSERT_EQ(dcb.fOutX, 1u);
    const std::optional<termios> wanted = WantedLineSettings(dcb, read);
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->c_iflag & IXON, 0u);
}

// HUPCL, the line discipline and the special characters are the port's
// own: they stay as read, whichever way they were.
TEST(WantedLineSettings, LeavesWhatTheDcbDoesNotNameAsRead)
{
    // Both ways, since a translation that forced the bit on or off would still pass one of them.
    for (const bool hangUpOnClose : {true, false}) {
        SCOPED_TRACE(hangUpOnClose ? "HUPCL on" : "HUPCL off");
        termios read = FreshTerminal();
        read.c_cflag = hangUpOnClose ? read.c_cflag | HUPCL : read.c_cflag & ~HUPCL;
        const std::optional<termios> wanted = WantedLineSettings(DcbFromLineSettings(read), read);
        ASSERT_TRUE(wanted);
        EXPECT_EQ((wanted->c_cflag & HUPCL) != 0, hangUpOnClose);
        EXPECT_EQ(wanted->c_line, read.c_line);
        // VMIN and VTIME are left out, as the translation sets them to zero.
        for (const int index : {VINTR, VEOF, VSTART, VSTOP})
            EXPECT_EQ(wanted->c_cc[index], read.c_cc[index]) << "special character " << index;
    }
}

// A DCB that is read and written back unchanged from a port that is set
// up already asks for exactly what the port has: nothing to change.
TEST(WantedLineSettings, ARawPortReadAndWrittenBackStaysTheSame)
{
    for (const LineFormat& c : kLineFormats) {
        SCOPED_TRACE(c.situation);
        const std::optional<termios> set =
            WantedLineSettings(DcbFor(c.baudRate, c.byteSize, c.parity, c.stopBits), FreshTerminal());
        ASSERT_TRUE(set);
        const DCB dcb = DcbFromLineSettings(*set);
        // The base is what the DCB itself carries, not *set, so a setting lost in the DCB can show
        // in the comparison.
        const std::optional<termios> again = WantedLineSettings(dcb, LineSettingsOf(dcb));
        ASSERT_TRUE(again);
        EXPECT_TRUE(serial::SameLineSettings(*again, *set));
    }
}

TEST(DcbFromLineSettings, ReadsTheFormat)
{
    // Parity counts only with PARENB on: PARODD and CMSPAR without it read as NOPARITY. CSTOPB
    // reads as 2 stop bits with CS6 but as 1.5 with CS5.
    struct Case {
        const char* situation;
        speed_t speed;
        tcflag_t cflag; // CSIZE, parity and CSTOPB bits
        DWORD baudRate;
        BYTE byteSize;
        BYTE parity;
        BYTE stopBits;
    } const cases[] = {
        {"9600 8N1", B9600, CS8, 9600, 8, NOPARITY, ONESTOPBIT},
        {"57600 7E1", B57600, CS7 | PARENB, 57600, 7, EVENPARITY, ONESTOPBIT},
        {"600 6O2", B600, CS6 | PARENB | PARODD | CSTOPB, 600, 6, ODDPARITY, TWOSTOPBITS},
        {"mark parity", B9600, CS8 | PARENB | PARODD | CMSPAR, 9600, 8, MARKPARITY, ONESTOPBIT},
        {"space parity", B9600, CS8 | PARENB | CMSPAR, 9600, 8, SPACEPARITY, ONESTOPBIT},
        {"parity bits without PARENB", B9600, CS8 | PARODD | CMSPAR, 9600, 8, NOPARITY, ONESTOPBIT},
        {"CSTOPB with five data bits is 1.5", B300, CS5 | CSTOPB, 300, 5, NOPARITY, ONE5STOPBITS},
        {"B0 has no rate", B0, CS8, 0, 8, NOPARITY, ONESTOPBIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        termios settings = FreshTerminal();
        // The old bits go first, because CSIZE masks a value rather than single flags: CS7 ORed
        // onto the terminal's CS8 would still be CS8 (0x20 | 0x30 is 0x30 on Linux).
        settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB)) | c.cflag;
        cfsetspeed(&settings, c.speed);
        const DCB dcb = DcbFromLineSettings(settings);
        EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
        EXPECT_EQ(dcb.BaudRate, c.baudRate);
        EXPECT_EQ(dcb.ByteSize, c.byteSize);
        EXPECT_EQ(dcb.Parity, c.parity);
        EXPECT_EQ(dcb.StopBits, c.stopBits);
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_TRUE(serial::SameLineSettings(LineSettingsOf(dcb), settings)) << "the DCB carries what it was read from";
    }
}

TEST(DcbFromLineSettings, ReadsTheFlowControlSwitches)
{
    // Each switch is on alone in one case, so one read into another's field shows. CRTSCTS must
    // appear twice in the DCB, as fOutxCtsFlow and as the handshake value of fRtsControl.
    struct Case {
        const char* situation;
        tcflag_t cflag; // of CRTSCTS
        tcflag_t iflag; // of IXON | IXOFF | INPCK
        DWORD ctsFlow, rtsControl, outX, inX, checkParity;
    } const cases[] = {
        {"none", 0, 0, 0, RTS_CONTROL_ENABLE, 0, 0, 0},
        {"CTS/RTS handshake", CRTSCTS, 0, 1, RTS_CONTROL_HANDSHAKE, 0, 0, 0},
        {"XON", 0, IXON, 0, RTS_CONTROL_ENABLE, 1, 0, 0},
        {"XOFF", 0, IXOFF, 0, RTS_CONTROL_ENABLE, 0, 1, 0},
        {"parity check", 0, INPCK, 0, RTS_CONTROL_ENABLE, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        termios settings = FreshTerminal();
        settings.c_cflag = (settings.c_cflag & ~CRTSCTS) | c.cflag;
        settings.c_iflag = (settings.c_iflag & ~(IXON | IXOFF | INPCK)) | c.iflag;
        const DCB dcb = DcbFromLineSettings(settings);
        EXPECT_EQ(dcb.fOutxCtsFlow, c.ctsFlow);
        EXPECT_EQ(dcb.fRtsControl, c.rtsControl);
        EXPECT_EQ(dcb.fOutX, c.outX);
        EXPECT_EQ(dcb.fInX, c.inX);
        EXPECT_EQ(dcb.fParity, c.checkParity);
        EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
        EXPECT_EQ(dcb.fAbortOnError, 0u) << "abort-on-error belongs to the open";
        // For the fresh terminal these are 'Q' (0x51) and 'S' (0x53), so a DCB filled with fixed
        // 0x11 and 0x13 would fail.
        EXPECT_EQ(dcb.XonChar, static_cast<char>(settings.c_cc[VSTART]));
        EXPECT_EQ(dcb.XoffChar, static_cast<char>(settings.c_cc[VSTOP]));
    }
}

TEST(SameLineFormat, TellsSpeedDataBitsParityAndStopBitsApart)
{
    // The base is 9600 8N1. Only what changes the characters on the line counts as format: echo
    // does not, nor does PARODD while PARENB is off, but PARENB alone turns 8N1 into 8E1.
    termios base = FreshTerminal();
    cfsetspeed(&base, B9600);
    struct Case {
        const char* situation;
        void (*change)(termios&);
        bool same;
    } const cases[] = {
        {"echo differs", [](termios& t) { t.c_lflag &= ~ECHO; }, true},
        {"PARODD without PARENB", [](termios& t) { t.c_cflag |= PARODD; }, true},
        {"output speed differs", [](termios& t) { cfsetospeed(&t, B19200); }, false},
        {"input speed differs", [](termios& t) { cfsetispeed(&t, B19200); }, false},
        {"data bits differ", [](termios& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS7; }, false},
        {"parity differs", [](termios& t) { t.c_cflag |= PARENB; }, false},
        {"stop bits differ", [](termios& t) { t.c_cflag |= CSTOPB; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        // A new copy for each case, so that changes do not add up.
        termios other = base;
        c.change(other);
        EXPECT_EQ(serial::SameLineFormat(base, other), c.same);
    }
}

} // namespace
