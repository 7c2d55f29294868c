// Line formats that the translation between DCB and termios and the port's
// SetCommState must both carry through, and the checks that they did.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <termios.h>

#include "platform/common/wintypes.h"

namespace porttest {

// One format as a DCB names it and as termios must hold it.
struct LineFormat {
    const char* situation;
    DWORD baudRate;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
    speed_t speed;
    tcflag_t size;
    tcflag_t parityBits; // of PARENB | PARODD | CMSPAR
    bool cstopb;
};

inline void PrintTo(const LineFormat& format, std::ostream* out) { *out << format.situation; }

// Every parity and stop-bit setting, the slowest and fastest rates, every
// data-bit count; among them formats a pseudo-terminal refuses.
inline constexpr LineFormat kLineFormats[] = {
    {"9600 8N1", 9600, 8, NOPARITY, ONESTOPBIT, B9600, CS8, 0, false},
    {"50, the slowest rate", 50, 8, NOPARITY, ONESTOPBIT, B50, CS8, 0, false},
    {"4000000, the fastest rate", 4000000, 8, NOPARITY, ONESTOPBIT, B4000000, CS8, 0, false},
    {"19200 7E1", 19200, 7, EVENPARITY, ONESTOPBIT, B19200, CS7, PARENB, false},
    {"115200 8O2", 115200, 8, ODDPARITY, TWOSTOPBITS, B115200, CS8, PARENB | PARODD, true},
    {"1200 6 mark 1", 1200, 6, MARKPARITY, ONESTOPBIT, B1200, CS6, PARENB | PARODD | CMSPAR, false},
    {"2400 7 space 2", 2400, 7, SPACEPARITY, TWOSTOPBITS, B2400, CS7, PARENB | CMSPAR, true},
    {"300 5N1.5", 300, 5, NOPARITY, ONE5STOPBITS, B300, CS5, 0, true},
    {"110 5 odd 1", 110, 5, ODDPARITY, ONESTOPBIT, B110, CS5, PARENB | PARODD, false},
};

// A format as a DCB names it that no port can be set to: a rate with no
// termios speed, data bits, parity or stop bits out of range or not
// allowed together.
struct RefusedFormat {
    const char* situation;
    DWORD baudRate;
    BYTE byteSize;
    BYTE parity;
    BYTE stopBits;
};

inline constexpr RefusedFormat kRefusedFormats[] = {
    {"rate without a termios speed", 12345, 8, NOPARITY, ONESTOPBIT},
    {"rate zero (would hang up)", 0, 8, NOPARITY, ONESTOPBIT},
    {"rate above the fastest", 4000001, 8, NOPARITY, ONESTOPBIT},
    {"four data bits", 9600, 4, NOPARITY, ONESTOPBIT},
    {"nine data bits", 9600, 9, NOPARITY, ONESTOPBIT},
    {"unknown parity", 9600, 8, SPACEPARITY + 1, ONESTOPBIT},
    {"1.5 stop bits with six data bits", 9600, 6, NOPARITY, ONE5STOPBITS},
    {"1.5 stop bits with eight data bits", 9600, 8, NOPARITY, ONE5STOPBITS},
    {"2 stop bits with five data bits", 9600, 5, NOPARITY, TWOSTOPBITS},
    {"unknown stop bits", 9600, 8, NOPARITY, TWOSTOPBITS + 1},
};

// Checks that settings hold the format's speed both ways, data bits,
// parity and stop bits.
inline void ExpectLineFormat(const termios& settings, const LineFormat& format)
{
    EXPECT_EQ(cfgetospeed(&settings), format.speed);
    EXPECT_EQ(cfgetispeed(&settings), format.speed);
    EXPECT_EQ(settings.c_cflag & CSIZE, format.size);
    EXPECT_EQ(settings.c_cflag & (PARENB | PARODD | CMSPAR), format.parityBits);
    EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, format.cstopb);
}

// Checks that a DCB names the format's rate, data bits, parity and stop bits.
inline void ExpectDcbFormat(const DCB& dcb, const LineFormat& format)
{
    EXPECT_EQ(dcb.BaudRate, format.baudRate);
    EXPECT_EQ(dcb.ByteSize, format.byteSize);
    EXPECT_EQ(dcb.Parity, format.parity);
    EXPECT_EQ(dcb.StopBits, format.stopBits);
}

} // namespace porttest
