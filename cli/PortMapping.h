// zorvane-ctl's commands that set up ports: map and unmap make and remove
// an entry of the ports directory (platform/serial/port_map.h), udev-rule
// writes the udev rule for the USB adapter behind a port.
//
// map refuses what the ports listing shows as no port: nothing there, a
// dangling link, anything that is not a terminal device, and the terminals
// that belong to the user or the system (port_map.h TerminalNotOwnedReason).
// A pseudo-terminal is a port, as in the listing: the simulated unit is one.
// The entry's name comes from the port number alone, so no argument can
// place a link outside the ports directory, and the device named is never
// opened.
//
// Which name the link gets: a symbolic link named on the command line (a
// stable name such as /dev/serial/by-id/..., or /dev/zorvane-com3 from the
// udev rule) is linked to as given; a device node (/dev/ttyUSB0, whose
// number follows the order adapters were plugged in) is replaced by its
// name in the by-id folder when it has one there.
#pragma once

#include <string>
#include <vector>

namespace ctl {

// Where the commands look; tests point them at trees of their own.
struct DeviceRoots {
    std::string sysRoot = "/sys";
    std::string byIdDirectory = "/dev/serial/by-id";
};

// What a command leaves for standard output, what it says on standard
// error (one message an element, without the program's prefix), and its
// exit code (CtlProgram.h).
struct CommandResult {
    int code = 0;
    std::string output;
    std::vector<std::string> messages;
};

// zorvane-ctl map ComN DEVICE; number 1..16.
CommandResult MapPort(int number, const std::string& device, const DeviceRoots& roots = {});

// zorvane-ctl unmap ComN: removes the entry when it is a symbolic link.
CommandResult UnmapPort(int number);

// zorvane-ctl udev-rule ComN: the rule on output, for the adapter the port
// resolves to.
CommandResult UdevRuleForPort(int number, const DeviceRoots& roots = {});

} // namespace ctl
