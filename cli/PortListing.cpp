#include "cli/PortListing.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/Sysfs.h"
#include "platform/serial/port_map.h"
#include "platform/common/printable.h"

namespace ctl {

namespace {

namespace fs = std::filesystem;

const char* StatusText(DeviceStatus status)
{
    switch (status) {
    case DeviceStatus::Present:
        return "present";
    case DeviceStatus::NoPermission:
        return "no permission";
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

// Whether the open the port layer makes (reading and writing) would be
// allowed, judged as the kernel judges it: by the effective ids.
bool MayOpen(const std::string& path)
{
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EPERM);
}

bool HasDevice(const PortDescription& port)
{
    return port.status == DeviceStatus::Present || port.status == DeviceStatus::NoPermission;
}

std::string HolderText(const std::vector<DeviceHolder>& holders)
{
    std::string text = "held by ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
        if (i > 0)
            text += ", ";
        const std::string name = holders[i].name.empty() ? "?" : Printable(holders[i].name);
        text += std::to_string(holders[i].pid) + " (" + name + ")";
    }
    return text;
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
    if (port.status == DeviceStatus::Present) {
        port.device = target.st_rdev;
        if (!MayOpen(port.path))
            port.status = DeviceStatus::NoPermission;
    }
    return port;
}

std::string FormatPort(const PortDescription& port)
{
    std::string line = port.name;
    line.resize(5, ' ');
    line += "  " + Printable(port.path);
    if (!port.linkTarget.empty())
        line += " -> " + Printable(port.linkTarget);
    if (!port.resolved.empty() && port.resolved != port.path && port.resolved != port.linkTarget)
        line += " (" + Printable(port.resolved) + ")";
    line += "  ";
    line += StatusText(port.status);
    if (!port.kind.empty())
        line += "  " + Printable(port.kind);
    if (!port.holders.empty())
        line += "  " + HolderText(port.holders);
    return line;
}

std::string PortMapHeader()
{
    const std::string directory = serial::PortsDirectory();
    if (serial::PortsDirectoryInUse()) {
        std::error_code error;
        if (fs::is_directory(directory, error))
            return "ports directory in use: " + Printable(directory);
        // Whatever stands there replaces the built-in table, even when it
        // is no directory and so defines no port at all.
        return "ports directory in use: " + Printable(directory) + " (not a directory: no ports defined)";
    }
    const std::string table = "built-in table in use (Com1-Com8 /dev/ttyUSB0-7, Com9-Com16 /dev/ttyACM0-7)";
    if (directory.empty())
        return table + "; no home directory for a ports directory";
    return table + "; no ports directory at " + Printable(directory);
}

std::string ListPorts(const std::string& sysRoot, const std::string& procRoot)
{
    std::vector<PortDescription> ports;
    std::set<dev_t> devices;
    for (int number = serial::kFirstPort; number <= serial::kLastPort; ++number) {
        ports.push_back(DescribePort(number, sysRoot));
        if (HasDevice(ports.back()))
            devices.insert(ports.back().device);
    }
    const std::map<dev_t, std::vector<DeviceHolder>> holders = FindDeviceHolders(devices, procRoot);

    std::string text = PortMapHeader() + "\n";
    for (PortDescription& port : ports) {
        if (const auto found = holders.find(port.device); HasDevice(port) && found != holders.end())
            port.holders = found->second;
        text += FormatPort(port) + "\n";
    }
    return text;
}

} // namespace ctl
