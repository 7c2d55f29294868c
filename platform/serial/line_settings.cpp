/*
 * Converts between termios and the DCB in both directions, working only on the values passed in.
 * Decoding a port's settings also stores the whole termios inside the DCB, and LineSettingsOf
 * gives that copy back to serve as the base for a later change. WantedLineSettings refuses
 * unsupported values first, then makes the base raw and lays the DCB's fields over it, so bits
 * that neither step touches survive the round trip.
 */
#include "platform/serial/line_settings.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

static_assert(sizeof(termios) <= kRawLineSettingsSize, "the DCB cannot carry this system's termios");
static_assert(alignof(termios) <= alignof(DCB), "the DCB's raw settings are not aligned for termios");

namespace serial {
namespace {

struct BaudRate {
    DWORD rate;
    speed_t speed;
};

// B0 is left out on purpose: setting it hangs up the line (drops DTR).
constexpr BaudRate kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> SpeedFor(DWORD rate)
{
    for (const BaudRate& entry : kBaudRates)
        if (entry.rate == rate)
            return entry.speed;
    return std::nullopt;
}

// Zero marks a speed that the table lacks. SpeedFor finds no entry for zero, so a DCB read at such
// a speed is refused until its BaudRate is set.
DWORD RateFor(speed_t speed)
{
    for (const BaudRate& entry : kBaudRates)
        if (entry.speed == speed)
            return entry.rate;
    return 0;
}

void SetFlag(tcflag_t& flags, tcflag_t flag, bool on)
{
    flags = on ? (flags | flag) : (flags & ~flag);
}

// PARODD and CMSPAR mean nothing while PARENB is off, so parity then counts as zero and two
// records that differ only in such leftovers compare equal.
std::tuple<speed_t, speed_t, tcflag_t, tcflag_t, tcflag_t> LineFormat(const termios& settings)
{
    const tcflag_t parity = (settings.c_cflag & PARENB) ? settings.c_cflag & (PARENB | PARODD | CMSPAR) : 0;
    return {cfgetospeed(&settings), cfgetispeed(&settings), settings.c_cflag & CSIZE, parity,
            settings.c_cflag & CSTOPB};
}

} // namespace

DCB DcbFromLineSettings(const termios& settings)
{
    DCB state{};
    state.DCBlength = sizeof(DCB);
    state.BaudRate = RateFor(cfgetospeed(&settings));
    switch (settings.c_cflag & CSIZE) {
    case CS5: state.ByteSize = 5; break;
    case CS6: state.ByteSize = 6; break;
    case CS7: state.ByteSize = 7; break;
    default: state.ByteSize = 8; break;
    }
    // With CMSPAR the parity bit is constant and PARODD picks its value: set for mark (1), clear
    // for space (0).
    if (!(settings.c_cflag & PARENB))
        state.Parity = NOPARITY;
    else if (settings.c_cflag & CMSPAR)
        state.Parity = (settings.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        state.Parity = (settings.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    if (settings.c_cflag & CSTOPB)
        state.StopBits = state.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    else
        state.StopBits = ONESTOPBIT;
    const bool handshake = (settings.c_cflag & CRTSCTS) != 0;
    state.fBinary = 1;
    state.fParity = (settings.c_iflag & INPCK) ? 1 : 0;
    state.fOutxCtsFlow = handshake ? 1 : 0;
    state.fRtsControl = handshake ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    state.fDtrControl = DTR_CONTROL_ENABLE;
    state.fOutX = (settings.c_iflag & IXON) ? 1 : 0;
    state.fInX = (settings.c_iflag & IXOFF) ? 1 : 0;
    state.XonChar = static_cast<char>(settings.c_cc[VSTART]);
    state.XoffChar = static_cast<char>(settings.c_cc[VSTOP]);
    std::memcpy(state.rawLineSettings, &settings, sizeof settings);
    return state;
}

termios LineSettingsOf(const DCB& dcb)
{
    termios settings{};
    std::memcpy(&settings, dcb.rawLineSettings, sizeof settings);
    return settings;
}

std::optional<termios> WantedLineSettings(const DCB& dcb, const termios& read)
{
    const std::optional<speed_t> speed = SpeedFor(dcb.BaudRate);
    if (!speed || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY)
        return std::nullopt;
    // A UART sends 1.5 stop bits for CSTOPB with 5 data bits and 2 with more,
    // so only those pairings can be honoured.
    const bool fiveBits = dcb.ByteSize == 5;
    if ((dcb.StopBits == ONE5STOPBITS && !fiveBits) || (dcb.StopBits == TWOSTOPBITS && fiveBits) ||
        dcb.StopBits > TWOSTOPBITS)
        return std::nullopt;

    termios wanted = read;
    // A serial port is always a binary channel: no line editing, echo,
    // signals or CR/NL translation. cfmakeraw also clears IXON; it is cleared
    // again here because it matters most: Linux turns it on for every new
    // terminal, and left on it swallows the bytes 0x11 and 0x13 of a reply.
    cfmakeraw(&wanted);
    wanted.c_iflag &= ~IXON;
    // CLOCAL makes the driver ignore the carrier line, so a device that does not raise it cannot
    // hang up the port. CREAD turns the receiver on; without it no reply arrives.
    wanted.c_cflag |= CLOCAL | CREAD;
    // Reads wait in our own poll() loop, never in the driver.
    wanted.c_cc[VMIN] = 0;
    wanted.c_cc[VTIME] = 0;

    cfsetispeed(&wanted, *speed);
    cfsetospeed(&wanted, *speed);
    // The size is a field of several bits, and cfmakeraw has just set it to CS8. It must be
    // emptied first: on Linux, CS7 ORed onto CS8 would still read as CS8.
    wanted.c_cflag &= ~CSIZE;
    switch (dcb.ByteSize) {
    case 5: wanted.c_cflag |= CS5; break;
    case 6: wanted.c_cflag |= CS6; break;
    case 7: wanted.c_cflag |= CS7; break;
    default: wanted.c_cflag |= CS8; break;
    }
    // cfmakeraw clears PARENB alone. A PARODD left over from the earlier settings would turn even
    // parity into odd, and a leftover CMSPAR would turn it into space.
    wanted.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (dcb.Parity) {
    case ODDPARITY: wanted.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: wanted.c_cflag |= PARENB; break;
    case MARKPARITY: wanted.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: wanted.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    // Both longer stop-bit codes set the same flag, since the data bits decide its length.
    // ONE5STOPBITS with 5 data bits sets CSTOPB, which DcbFromLineSettings reads back as
    // ONE5STOPBITS.
    SetFlag(wanted.c_cflag, CSTOPB, dcb.StopBits != ONESTOPBIT);
    SetFlag(wanted.c_iflag, INPCK, dcb.fParity != 0);
    SetFlag(wanted.c_cflag, CRTSCTS, dcb.fOutxCtsFlow != 0);
    // Only the receiving side of XON/XOFF follows the DCB; fOutX is not consulted, and IXON stays
    // cleared.
    SetFlag(wanted.c_iflag, IXOFF, dcb.fInX != 0);
    return wanted;
}

// Flow control, special characters and the remaining flags may differ without making the result
// false.
bool SameLineFormat(const termios& a, const termios& b)
{
    return LineFormat(a) == LineFormat(b);
}

bool SameLineSettings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

} // namespace serial
