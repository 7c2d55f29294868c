#include "cli/PortListing.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "cli/Sysfs.h"
#include "platform/port_map.h"

namespace ctl {

namespace {

namespace fs = std::filesystem;

const char* StatusText(DeviceStatus status)
{
    switch (status) {
    case DeviceStatus::Present:
        return "present";
    case DeviceStatus::Missing:
        return "missing";
    case DeviceStatus::NotTerminal:
        return "not a terminal device";
    case DeviceStatus::DanglingLink:
        return "dangling link";
    }
    return "missing";
}

std::string EntryPath(const std::string& directory, int number)
{
    return (fs::path(directory) / ("com" + std::to_string(number))).string();
}

} // namespace

PortDescription DescribePort(int number, const std::string& sysRoot)
{
    PortDescription port;
    port.name = "Com" + std::to_string(number);
    port.path = serial::PortPath(number);
    if (port.path.empty()) {
        // The ports directory has no entry for this name: show where one
        // would go.
        port.path = EntryPath(serial::PortsDirectory(), number);
        return port;
    }

    struct stat own {};
    if (::lstat(port.path.c_str(), &own) != 0)
        return port;

    const bool isLink = S_ISLNK(own.st_mode);
    if (isLink) {
        std::error_code error;
        port.linkTarget = fs::read_symlink(port.path, error).string();
    }

    struct stat target {};
    if (::stat(port.path.c_str(), &target) != 0) {
        // A link to nothing, or a loop of links.
        port.status = isLink ? DeviceStatus::DanglingLink : DeviceStatus::Missing;
        return port;
    }
    {
        std::error_code error;
        const fs::path resolved = fs::canonical(port.path, error);
        if (!error)
            port.resolved = resolved.string();
    }

    if (!S_ISCHR(target.st_mode)) {
        port.status = DeviceStatus::NotTerminal;
        return port;
    }

    std::string ttyName;
    switch (ClassifyCharacterDevice(sysRoot, target.st_rdev, &ttyName)) {
    case TerminalKind::PseudoTerminal:
        port.status = DeviceStatus::Present;
        port.kind = "pseudo-terminal";
        break;
    case TerminalKind::Terminal:
        port.status = DeviceStatus::Present;
        if (const std::optional<UsbIdentity> usb = FindUsbIdentity(sysRoot, ttyName))
            port.kind = FormatUsbIdentity(*usb);
        break;
    case TerminalKind::NotTerminal:
        port.status = DeviceStatus::NotTerminal;
        break;
    case TerminalKind::Unknown:
        // Without sysfs a character device can be told from a terminal only
        // by opening it, which this listing does not do.
        port.status = DeviceStatus::Present;
        port.kind = "character device (not checked)";
        break;
    }
    return port;
}

std::string FormatPort(const PortDescription& port)
{
    std::string line = port.name;
    line.resize(5, ' ');
    line += "  " + port.path;
    if (!port.linkTarget.empty())
        line += " -> " + port.linkTarget;
    if (!port.resolved.empty() && port.resolved != port.path && port.resolved != port.linkTarget)
        line += " (" + port.resolved + ")";
    line += "  ";
    line += StatusText(port.status);
    if (!port.kind.empty())
        line += "  " + port.kind;
    return line;
}

std::string PortMapHeader()
{
    const std::string directory = serial::PortsDirectory();
    if (serial::PortsDirectoryInUse()) {
        std::error_code error;
        if (fs::is_directory(directory, error))
            return "ports directory in use: " + directory;
        // Whatever stands there replaces the built-in table, even when it
        // is no directory and so defines no port at all.
        return "ports directory in use: " + directory + " (not a directory: no ports defined)";
    }
    const std::string table = "built-in table in use (Com1-Com8 /dev/ttyUSB0-7, Com9-Com16 /dev/ttyACM0-7)";
    if (directory.empty())
        return table + "; no home directory for a ports directory";
    return table + "; no ports directory at " + directory;
}

void ListPorts(std::FILE* out, const std::string& sysRoot)
{
    std::fprintf(out, "%s\n", PortMapHeader().c_str());
    for (int number = serial::kFirstPort; number <= serial::kLastPort; ++number)
        std::fprintf(out, "%s\n", FormatPort(DescribePort(number, sysRoot)).c_str());
}

} // namespace ctl
