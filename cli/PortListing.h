// The "ports" listing: for each of Com1 ... Com16 the device it resolves to
// (through the ports directory or the built-in table), whether a device is
// there, and what it is. Nothing is opened: see Sysfs.h for why.
#pragma once

#include <cstdio>
#include <string>

namespace ctl {

enum class DeviceStatus { Present, Missing, NotTerminal, DanglingLink };

struct PortDescription {
    std::string name;       // "Com3"
    std::string path;       // where the name points: a ports-directory entry or a built-in device
    std::string linkTarget; // the link's own text when path is a symbolic link
    std::string resolved;   // the device path after every link, when it exists
    DeviceStatus status = DeviceStatus::Missing;
    std::string kind;       // "pseudo-terminal", a USB identity, or empty
};

// Describes port number (1..16) as the environment's port map gives it.
PortDescription DescribePort(int number, const std::string& sysRoot = "/sys");

// "Com3  <path> -> <target> (<resolved>)  present  USB 0403:6001 ...".
std::string FormatPort(const PortDescription& port);

// Which map is in use: the ports directory (with its path) or the built-in
// table.
std::string PortMapHeader();

// The header, then one line a port.
void ListPorts(std::FILE* out, const std::string& sysRoot = "/sys");

} // namespace ctl
