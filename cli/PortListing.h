// The "ports" listing: for each of Com1 ... Com16 the device it resolves to
// (through the ports directory or the built-in table), whether a device is
// there and we may open it, what it is, and which processes have it open.
// Nothing is opened: see platform/serial/sysfs.h for why. Every text from outside (paths,
// link targets, sysfs strings, process names) is shown through Printable,
// so that it can neither move the terminal nor forge a line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/serial/device_holders.h"
#include "platform/serial/sysfs.h"

namespace ctl {

enum class DeviceStatus {
    Present,      // a terminal device that this process may read and write
    NoPermission, // a terminal device, but our effective ids may not open it for reading and writing
    Missing,
    NotTerminal,
    DanglingLink,
};

struct PortDescription {
    std::string name;       // "Com3"
    std::string path;       // where the name points: a ports-directory entry or a built-in device
    std::string linkTarget; // the link's own text when path is a symbolic link
    std::string resolved;   // the device path after every link, when it exists
    DeviceStatus status = DeviceStatus::Missing;
    std::string kind;       // "pseudo-terminal", a USB identity, or empty
    dev_t device = 0;       // the character device's number when status is Present or NoPermission
    serial::TerminalKind terminal = serial::TerminalKind::Unknown; // what sysfs says, when a device is there
    std::optional<serial::UsbIdentity> usb; // the USB adapter behind a terminal, when sysfs shows one
    std::string advice;     // for NoPermission: what would let the user open it (may be empty)
    std::vector<serial::DeviceHolder> holders; // filled in by ListPorts
};

// Describes port number (1..16) as the environment's port map gives it;
// holders stays empty.
PortDescription DescribePort(int number, const std::string& sysRoot = "/sys");

// Describes what stands at path the way DescribePort describes a port's
// path; name is the port it is for ("Com3"), used in the advice.
PortDescription DescribeDevice(const std::string& name, const std::string& path,
                               const std::string& sysRoot = "/sys");

// "USB 0403:6001 manufacturer="..." product="..." serial="..."", the
// strings that are empty left out.
std::string FormatUsbIdentity(const serial::UsbIdentity& identity);

// "Com3   <path> -> <target> (<resolved>)  present  USB 0403:6001 ...  held by 812 (minicom)";
// a holder whose name could not be read shows as "(?)". A port with no
// permission ends in "  to use it: <advice>" when there is advice.
std::string FormatPort(const PortDescription& port);

// What a user is told of a device they may not open for reading and
// writing: "you may not open PATH for reading and writing", then ": " and
// the advice when there is one. Not yet made printable.
std::string NoPermissionNote(const std::string& path, const std::string& advice);

// Which map is in use: the ports directory (with its path) or the built-in
// table.
std::string PortMapHeader();

// The header, then one line a port, each ending in a newline.
std::string ListPorts(const std::string& sysRoot = "/sys", const std::string& procRoot = "/proc");

} // namespace ctl
