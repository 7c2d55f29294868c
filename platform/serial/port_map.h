// Which device a port name "Com1" ... "Com16" stands for.
//
// The ports directory is $XDG_CONFIG_HOME/zorvane/ports (or
// ~/.config/zorvane/ports when XDG_CONFIG_HOME is unset, empty or not an
// absolute path). If it exists it alone defines the ports: one
// entry a port, named com1 ... com16 in lower case, each a symbolic link to
// a device. If it does not exist, the built-in table holds: Com1-Com8 are
// /dev/ttyUSB0-7, Com9-Com16 /dev/ttyACM0-7.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace serial {

inline constexpr int kFirstPort = 1;
inline constexpr int kLastPort = 16;

// The port number of "ComN" (any letter case, N 1..16 without leading
// zeros), or nothing for any other text.
std::optional<int> PortNumber(std::string_view name);

// The ports directory as the environment gives it (whether it exists or
// not); empty when neither XDG_CONFIG_HOME nor a home directory is known.
std::string PortsDirectory();

// Where port number n points: the entry of the ports directory when that
// directory exists (empty if it has no entry for n), else the built-in
// device path; empty for a number outside 1..16. Only the entry's presence
// is checked: CreateFileA checks that it leads to a terminal device.
std::string PortPath(int number);

// The two halves of PortPath, unchecked, for a caller that examines the
// paths itself: the entry com<n> of the ports directory (whether the
// directory exists or not; empty when no directory is known), and the
// built-in device path. Both empty for a number outside 1..16.
std::string PortsDirectoryEntry(int number);
std::string BuiltInPortPath(int number);

// True when anything stands at the ports directory's path (a directory, but
// also a file or a dangling link, which then define no ports), so that it
// replaces the built-in table.
bool PortsDirectoryInUse();

// True when the ports directory is in use and has an entry for none of
// Com1 ... Com16: no name then leads to a device, and the built-in table
// is off all the same.
bool PortsDirectoryMapsNoPort();

// What the programs say of such a directory: "the ports directory DIR
// defines no ports at all; remove it to go back to the built-in table".
std::string NoPortsDefinedText();

// Why a terminal device is no port although it is a terminal: it belongs
// to whoever runs this program or to the system, and a probe written into
// it, or raw 9600 left on it, would hurt. Null for a device that may be a
// port. controllingTerminal is this process's controlling terminal (0:
// none). Decided from the device number alone, so that it holds for every
// name the device goes by.
const char* TerminalNotOwnedReason(dev_t device, dev_t controllingTerminal);

} // namespace serial
