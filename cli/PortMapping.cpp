/*
 * Carries out the commands that set up ports and returns their output, messages and exit code as a
 * CommandResult instead of printing them. Each command is a chain of checks that ends in Refuse at
 * the first failure. MapPort and UdevRuleForPort judge a device by the same function,
 * NoPortReason, from a description made by the port listing. UnmapPort does not look at the device
 * at all, so an entry can be removed after its adapter has been unplugged.
 */
#include "cli/PortMapping.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "cli/CtlProgram.h"
#include "cli/PortListing.h"
#include "platform/common/printable.h"
#include "platform/serial/device_entry.h"
#include "platform/serial/open_report.h"
#include "platform/serial/port_entry.h"
#include "platform/serial/port_map.h"
#include "platform/serial/serial_backend.h"
#include "platform/serial/terminal_owner.h"
#include "platform/serial/udev_rule.h"

namespace ctl {

namespace {

namespace fs = std::filesystem;

std::string PortName(int number)
{
    return "Com" + std::to_string(number);
}

std::string ErrnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Starts from a fresh result, so a refusal has no output and exactly one message; whatever a
// command had gathered before it is dropped.
CommandResult Refuse(std::string message)
{
    CommandResult result;
    result.code = kExitUnavailable;
    result.messages.push_back(std::move(message));
    return result;
}

const char* const kNoHome = "no ports directory: neither XDG_CONFIG_HOME nor a home directory is known";

// Why what stands at path is no port, in the words of the ports listing;
// null when it is one.
std::string NoPortReason(const std::string& path, const PortDescription& described)
{
    switch (described.status) {
    case DeviceStatus::Missing:
        return "no such device";
    case DeviceStatus::DanglingLink:
        return "a dangling link: its target does not exist";
    case DeviceStatus::NotTerminal: {
        // DescribeDevice reports NotTerminal both for what is no character device and for a
        // character device that is no terminal. The stat tells them apart: a regular file gets a
        // reason drawn from its mode, a device such as /dev/null the general one.
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !S_ISCHR(info.st_mode))
            return serial::NotATerminalReason(info.st_mode);
        return "not a terminal device";
    }
    // Lack of permission is no reason to refuse: a port can be mapped before access to it is
    // granted.
    case DeviceStatus::Present:
    case DeviceStatus::NoPermission:
        break;
    }
    // Asked last because the device number is set only for the two states that get this far.
    if (const char* reason = serial::NotOurTerminalReason(serial::CurrentBackend(), described.device))
        return std::string(reason) + ", not a serial line";
    // An empty string, which callers test with empty(), means that path is a port.
    return {};
}

// Whether path lies in directory, judged by their names.
bool Inside(const fs::path& path, const fs::path& directory)
{
    // Compares whole path elements, not characters: /a/ports/com3 lies in /a/ports, /a/ports2/com3
    // does not. A path equal to the directory counts as inside.
    auto p = path.begin();
    for (auto d = directory.begin(); d != directory.end(); ++d, ++p) {
        if (d->empty())
            continue; // a trailing slash
        if (p == path.end() || *p != *d)
            return false;
    }
    return true;
}

// The same after the links of the folders on the way, for a path that
// reaches the ports directory under another name.
bool InsideResolved(const fs::path& path, const std::string& directory)
{
    std::error_code error;
    // Only the parent folder is resolved, and the last name is put back as given. Resolving the
    // whole path would follow the final link, so that an entry com3 leading to /dev/ttyUSB0 would
    // seem to lie in /dev. The weak form also accepts folders that do not exist yet.
    const fs::path folder = fs::weakly_canonical(path.parent_path(), error);
    if (error)
        return false;
    const fs::path ports = fs::weakly_canonical(directory, error);
    return !error && Inside(folder / path.filename(), ports);
}

// Whether the ports directory has an entry for any port.
bool HasEntries()
{
    for (int number = serial::kFirstPort; number <= serial::kLastPort; ++number) {
        struct stat info {};
        // lstat counts whatever has the entry's name, a link with an unplugged device behind it
        // included.
        if (::lstat(serial::PortsDirectoryEntry(number).c_str(), &info) == 0)
            return true;
    }
    return false;
}

std::string LinkText(const std::string& path)
{
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    // The question mark also keeps the text from being empty, which MapPort would take to mean
    // that no link was there before.
    return error ? std::string("?") : target.string();
}

} // namespace

CommandResult MapPort(int number, const std::string& device, const DeviceRoots& roots)
{
    const std::string name = PortName(number);
    const std::string directory = serial::PortsDirectory();
    const std::string entry = serial::PortsDirectoryEntry(number);
    if (directory.empty() || entry.empty())
        return Refuse(kNoHome);

    std::error_code error;
    // The link will stand in the ports directory, where a relative target would be read from that
    // folder and not from the caller's. Given in /dev, ttyUSB0 becomes /dev/ttyUSB0.
    const fs::path absolute = fs::absolute(device, error).lexically_normal();
    if (device.empty() || error)
        return Refuse("cannot map " + name + " to '" + device + "': not a usable path");
    const std::string given = absolute.string();
    const std::string cannot = "cannot map " + name + " to " + given + ": ";
    // A link to another entry would make one port follow another, and one
    // to the ports directory's own entry a loop.
    if (Inside(absolute, fs::path(directory)) || InsideResolved(absolute, directory))
        return Refuse(cannot + "it is in the ports directory itself; name the device or its stable name");

    const PortDescription described = DescribeDevice(name, given, roots.sysRoot);
    if (const std::string reason = NoPortReason(given, described); !reason.empty())
        return Refuse(cannot + reason);

    std::string target = given;
    struct stat own {};
    // lstat looks at the name itself; stat would follow the link and report the device node behind
    // it.
    const bool givenAsLink = ::lstat(given.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    CommandResult result;
    if (!givenAsLink) {
        // Searched by device number, which NoPortReason's approval guarantees to be set. The
        // advice below is for USB adapters only; a pseudo-terminal or built-in line without a
        // stable name is linked by its node without remark.
        if (std::string stable = serial::FindStableName(roots.byIdDirectory, described.device); !stable.empty())
            target = std::move(stable);
        else if (described.usb)
            result.messages.push_back("no name in " + roots.byIdDirectory + " leads to " + given +
                                      ": the link names the device node, which may change when adapters "
                                      "are plugged in another order; for a stable name install a udev rule "
                                      "(zorvane-ctl udev-rule " + name + ") and map " + name + " to " +
                                      serial::UdevRuleDeviceName(number));
    }

    // Whatever stands at the directory's path already replaced the built-in
    // table; only a directory can hold entries.
    struct stat dirInfo {};
    // With lstat a dangling link at this path counts as there, and not as a directory still to be
    // made.
    const bool directoryThere = ::lstat(directory.c_str(), &dirInfo) == 0;
    if (directoryThere && !serial::IsDirectory(directory))
        return Refuse("the ports directory " + directory + " is not a directory: nothing can be mapped in it");
    // Has to be settled before PlaceLink: afterwards the directory holds at least the new entry,
    // and HasEntries could no longer tell that this was the first one.
    bool first = !directoryThere;
    if (!directoryThere) {
        if (const std::string failure = serial::MakeDirectories(directory); !failure.empty())
            return Refuse("cannot create the ports directory: " + failure);
    } else {
        first = !HasEntries();
    }

    struct stat old {};
    std::string replaced;
    if (::lstat(entry.c_str(), &old) == 0) {
        if (!S_ISLNK(old.st_mode))
            return Refuse(entry + " is not a symbolic link: it is left as it is; remove it yourself if it "
                                  "is not needed");
        // Read now because PlaceLink is about to replace it; the old target goes into the message.
        replaced = LinkText(entry);
    } else if (errno != ENOENT) {
        return Refuse("cannot examine " + entry + ": " + ErrnoText(errno));
    }

    if (const std::string failure = serial::PlaceLink(entry, target); !failure.empty())
        return Refuse("cannot map " + name + ": " + failure);

    result.code = kExitOk;
    // The target may carry any byte the command line did.
    result.output = Printable(entry) + " -> " + Printable(target) + "\n";
    if (!replaced.empty())
        result.messages.push_back(name + " was " + replaced + " before: replaced");
    if (first)
        result.messages.push_back("the ports directory " + directory + " now defines the ports: Com1-Com16 "
                                  "of the built-in table no longer apply; map the others you use");
    // The mapping itself has succeeded, so the exit code stays kExitOk and the lack of permission
    // is only a note.
    if (described.status == DeviceStatus::NoPermission)
        result.messages.push_back(NoPermissionNote(given, described.advice));
    return result;
}

CommandResult UnmapPort(int number)
{
    const std::string entry = serial::PortsDirectoryEntry(number);
    if (entry.empty())
        return Refuse(kNoHome);
    struct stat info {};
    // lstat again, so that a link whose target has gone is still found and can be removed.
    if (::lstat(entry.c_str(), &info) != 0) {
        // ENOTDIR comes up when something other than a directory stands at the ports directory's
        // path; that holds no entry either.
        if (errno == ENOENT || errno == ENOTDIR)
            return Refuse(PortName(number) + " has no entry in the ports directory (" + entry +
                          "): nothing to remove");
        return Refuse("cannot examine " + entry + ": " + ErrnoText(errno));
    }
    if (!S_ISLNK(info.st_mode))
        return Refuse(entry + " is not a symbolic link: it is left as it is");
    // Must come before unlink, after which there is no link left to read.
    const std::string target = LinkText(entry);
    if (::unlink(entry.c_str()) != 0)
        return Refuse("cannot remove " + entry + ": " + ErrnoText(errno));

    CommandResult result;
    result.messages.push_back("removed " + entry + " -> " + target);
    // Asked after the removal, so that the answer no longer counts this entry.
    if (serial::PortsDirectoryMapsNoPort())
        result.messages.push_back(serial::NoPortsDefinedText());
    return result;
}

CommandResult UdevRuleForPort(int number, const DeviceRoots& roots)
{
    const std::string name = PortName(number);
    const PortDescription port = DescribePort(number, roots.sysRoot);
    const std::string path = port.path;
    const std::string cannot = "no udev rule for " + name + " (" + path + "): ";
    // port.path cannot answer this: for a port without an entry DescribePort fills in the place
    // where one would go.
    if (serial::PortPath(number).empty())
        return Refuse(cannot + "no entry in the ports directory; map it first (zorvane-ctl map " + name +
                      " DEVICE)");
    // Comes before the tests of port.terminal, because that field is Unknown by default: a missing
    // device would otherwise be blamed on sysfs.
    if (const std::string reason = NoPortReason(path, port); !reason.empty())
        return Refuse(cannot + reason);
    if (port.terminal == serial::TerminalKind::PseudoTerminal)
        return Refuse(cannot + "a pseudo-terminal, not a USB serial adapter");
    if (port.terminal == serial::TerminalKind::Unknown)
        return Refuse(cannot + "sysfs does not show what the device is, so not which USB adapter");
    // Only TerminalKind::Terminal is left here, so an empty usb means that the line is real but
    // has no USB adapter behind it.
    if (!port.usb)
        return Refuse(cannot + "no USB device above it in sysfs (a built-in serial port?): a rule by USB "
                               "identity cannot name it");

    // An error in the rule ends the command, while a warning goes to the messages beside the
    // rule's text.
    const serial::UdevRule rule = serial::MakeUdevRule(number, *port.usb);
    if (!rule.error.empty())
        return Refuse(cannot + rule.error);
    CommandResult result;
    result.output = rule.text;
    if (!rule.warning.empty())
        result.messages.push_back(rule.warning);
    return result;
}

} // namespace ctl
