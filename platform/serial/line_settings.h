// The translation between a DCB's line settings and termios, both ways,
// without a terminal: GetCommState and SetCommState do the system calls
// around it.
#pragma once

#include <optional>
#include <termios.h>

#include "platform/serial/serial.h"

namespace serial {

// The DCB that GetCommState reports for these settings: speed (0 for one
// that has no DCB rate), data bits, parity, stop bits (1.5 for CSTOPB with
// five data bits), the flow-control switches (CRTSCTS as CTS/RTS
// handshake, IXON, IXOFF), the XON and XOFF characters, and a copy of
// the settings themselves. fAbortOnError is 0: it belongs to the open,
// not to the line.
DCB DcbFromLineSettings(const termios& settings);

// The termios record a DCB carries: the settings it was read from.
termios LineSettingsOf(const DCB& dcb);

// The settings SetCommState asks for: starting from read (what the DCB was
// read from), speed, data bits, parity, stop bits, CTS/RTS handshake,
// XOFF and parity checking as the DCB says; always a raw binary channel
// with IXON cleared, CLOCAL and CREAD set and VMIN = VTIME = 0. Everything
// else stays as read. Nothing for a value this layer does not support: a
// speed without a termios constant (0 among them: it would hang up), data
// bits outside 5..8, an unknown parity, or stop bits a UART cannot send
// with that many data bits (1.5 only with five, 2 only with more).
std::optional<termios> WantedLineSettings(const DCB& dcb, const termios& read);

// True when speed, data bits, parity and stop bits agree: what must take
// for the port to run as a DCB says.
bool SameLineFormat(const termios& a, const termios& b);

// True when flags, special characters and speeds all agree (termios has
// padding, so no memcmp).
bool SameLineSettings(const termios& a, const termios& b);

} // namespace serial
