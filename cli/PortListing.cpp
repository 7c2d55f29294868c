/*
 * Gathers what can be learned about a port into a PortDescription and turns such descriptions into
 * lines of text. DescribePort finds the path for a number and hands it to DescribeDevice, which
 * fills the fields step by step, starting from status Missing and returning early where a check
 * ends the matter. The descriptions hold raw text; it becomes printable when FormatPort builds the
 * line. ListPorts describes all ports first, then looks up the holders of their devices in one
 * call, and only then formats.
 */
#include "cli/PortListing.h"

#include <filesystem>
#include <map>
#include <set>

#include "platform/common/printable.h"
#include "platform/serial/device_entry.h"
#include "platform/serial/port_entry.h"
#include "platform/serial/port_map.h"

namespace ctl {

namespace {

namespace fs = std::filesystem;

const char* StatusText(DeviceStatus status)
{
    // There is no default case, so a compiler that checks switches over enums can point at a
    // status without words; the return after the switch serves values outside the enumerators.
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

// The entry is in lower case although the port's name is not: number 3 in /home/u/ports gives
// /home/u/ports/com3. An empty directory gives just com3.
std::string EntryPath(const std::string& directory, int number)
{
    return (fs::path(directory) / ("com" + std::to_string(number))).string();
}

// True for the two states in which DescribeDevice has set the device number. In the others it is
// still 0 and must not be used to look up holders.
bool HasDevice(const PortDescription& port)
{
    return port.status == DeviceStatus::Present || port.status == DeviceStatus::NoPermission;
}

// Two holders give, for instance, "held by 812 (minicom), 901 (?)". The list must not be empty, or
// the bare words "held by" would remain; FormatPort checks that.
std::string HolderText(const std::vector<serial::DeviceHolder>& holders)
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
    const std::string name = "Com" + std::to_string(number);
    const std::string path = serial::PortPath(number);
    if (path.empty()) {
        // The ports directory has no entry for this name: show where one
        // would go.
        PortDescription port;
        // The status keeps its default, Missing, so the port is listed without its would-be path
        // being examined.
        port.name = name;
        port.path = EntryPath(serial::PortsDirectory(), number);
        return port;
    }
    return DescribeDevice(name, path, sysRoot);
}

PortDescription DescribeDevice(const std::string& name, const std::string& path, const std::string& sysRoot)
{
    PortDescription port;
    port.name = name;
    port.path = path;

    const serial::DeviceEntry entry = serial::ExamineDeviceEntry(port.path);
    // Copied before the switch so that the early returns carry them too: a dangling link is still
    // shown with its target.
    port.linkTarget = entry.linkTarget;
    port.resolved = entry.resolved;
    switch (entry.kind) {
    case serial::EntryKind::Missing:
        return port;
    case serial::EntryKind::DanglingLink:
        port.status = DeviceStatus::DanglingLink;
        return port;
    case serial::EntryKind::NotCharacterDevice:
        port.status = DeviceStatus::NotTerminal;
        return port;
    case serial::EntryKind::CharacterDevice:
        break;
    }

    // Set by the classification and needed only for a real terminal, where it leads to the USB
    // adapter in sysfs.
    std::string ttyName;
    port.terminal = serial::ClassifyCharacterDevice(sysRoot, entry.device, &ttyName);
    switch (port.terminal) {
    case serial::TerminalKind::PseudoTerminal:
        port.status = DeviceStatus::Present;
        port.kind = "pseudo-terminal";
        break;
    case serial::TerminalKind::Terminal:
        port.status = DeviceStatus::Present;
        port.usb = serial::FindUsbIdentity(sysRoot, ttyName);
        // A terminal without a USB identity is still Present; its kind just stays empty.
        if (port.usb)
            port.kind = FormatUsbIdentity(*port.usb);
        break;
    case serial::TerminalKind::NotTerminal:
        port.status = DeviceStatus::NotTerminal;
        break;
    case serial::TerminalKind::Unknown:
        // Without sysfs a character device can be told from a terminal only
        // by opening it, which this listing does not do.
        port.status = DeviceStatus::Present;
        port.kind = "character device (not checked)";
        break;
    }
    if (port.status == DeviceStatus::Present) {
        // Set before the permission check, because a NoPermission port needs its device number as
        // well: others may be holding it.
        port.device = entry.device;
        if (!serial::MayOpenReadWrite(port.path)) {
            port.status = DeviceStatus::NoPermission;
            port.advice = serial::PermissionAdvice(port.path, port.name, sysRoot);
        }
    }
    return port;
}

std::string FormatUsbIdentity(const serial::UsbIdentity& identity)
{
    // An empty id shows as a question mark so that the pair keeps its shape, as in "USB 0403:?".
    std::string text = "USB " + (identity.vendorId.empty() ? std::string("?") : identity.vendorId) + ":" +
                       (identity.productId.empty() ? std::string("?") : identity.productId);
    auto add = [&text](const char* key, const std::string& value) {
        if (!value.empty())
            text += std::string(" ") + key + "=\"" + value + "\"";
    };
    add("manufacturer", identity.manufacturer);
    add("product", identity.product);
    add("serial", identity.serial);
    return text;
}

std::string FormatPort(const PortDescription& port)
{
    std::string line = port.name;
    // Pads "Com3" to the width of "Com16", so that the paths line up.
    line.resize(5, ' ');
    line += "  " + Printable(port.path);
    if (!port.linkTarget.empty())
        line += " -> " + Printable(port.linkTarget);
    // Shown only when it adds something. A plain device node resolves to itself, and an absolute
    // link may already name the device; a link whose text is ../../ttyUSB0 gets "(/dev/ttyUSB0)"
    // as well.
    if (!port.resolved.empty() && port.resolved != port.path && port.resolved != port.linkTarget)
        line += " (" + Printable(port.resolved) + ")";
    line += "  ";
    line += StatusText(port.status);
    if (!port.kind.empty())
        line += "  " + Printable(port.kind);
    if (!port.holders.empty())
        line += "  " + HolderText(port.holders);
    if (port.status == DeviceStatus::NoPermission && !port.advice.empty())
        line += "  to use it: " + Printable(port.advice);
    return line;
}

std::string NoPermissionNote(const std::string& path, const std::string& advice)
{
    std::string note = "you may not open " + path + " for reading and writing";
    if (!advice.empty())
        note += ": " + advice;
    return note;
}

std::string PortMapHeader()
{
    const std::string directory = serial::PortsDirectory();
    if (serial::PortsDirectoryInUse()) {
        if (serial::IsDirectory(directory))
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
    // A set, so that two ports leading to one device ask for it once; both are given its holders
    // below.
    std::set<dev_t> devices;
    for (int number = serial::kFirstPort; number <= serial::kLastPort; ++number) {
        ports.push_back(DescribePort(number, sysRoot));
        if (HasDevice(ports.back()))
            devices.insert(ports.back().device);
    }
    const std::map<dev_t, std::vector<serial::DeviceHolder>> holders = serial::FindDeviceHolders(devices, procRoot);

    std::string text = PortMapHeader() + "\n";
    for (PortDescription& port : ports) {
        // A device missing from the map leaves holders empty, and FormatPort then omits that part
        // of the line.
        if (const auto found = holders.find(port.device); HasDevice(port) && found != holders.end())
            port.holders = found->second;
        text += FormatPort(port) + "\n";
    }
    return text;
}

} // namespace ctl
