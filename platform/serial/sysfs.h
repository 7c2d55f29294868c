// What sysfs says about a character device: whether it is a terminal, and
// for a USB serial adapter the identity of the USB device behind it.
//
// Nothing here opens the device itself. Opening a serial port raises its DTR
// and RTS lines, which some adapters and the equipment behind them take as a
// signal (a reset, a key-down); a listing must not do that.
//
// Every function takes the root of sysfs ("/sys" in use), reads at most a
// bounded number of bytes from each attribute, and copes with attributes
// that are missing, empty, overlong, binary, or not files at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace serial {

enum class TerminalKind {
    PseudoTerminal, // /dev/pts/N
    Terminal,       // sysfs files it under the tty class
    NotTerminal,    // sysfs knows it, and not as a tty
    Unknown,        // sysfs has no device table here: cannot tell without opening it
};

inline constexpr std::size_t kMaxAttributeBytes = 256;

// Classifies the character device with the given device number. For a
// Terminal, *ttyName becomes its kernel name ("ttyUSB0"); otherwise it is
// left as it was.
TerminalKind ClassifyCharacterDevice(const std::string& sysRoot, dev_t device, std::string* ttyName);

struct UsbIdentity {
    std::string vendorId;     // idVendor, four hex digits as sysfs gives them
    std::string productId;    // idProduct
    std::string manufacturer; // the strings the device reports; empty when it has none
    std::string product;
    std::string serial;
};

// Walks up from /class/tty/<ttyName>/device to the first directory that
// holds idVendor, and reads the identity there. Nothing when the terminal
// has no USB device above it (a built-in UART) or sysfs lacks it.
std::optional<UsbIdentity> FindUsbIdentity(const std::string& sysRoot, const std::string& ttyName);

// The text of one attribute file: at most kMaxAttributeBytes bytes, trailing
// white space removed, control characters shown as '?'. Empty when the file
// is missing, unreadable or not a regular file.
std::string ReadAttribute(const std::string& path);

} // namespace serial
