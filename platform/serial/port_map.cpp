/*
 * Turns a port name into a number and the number into a device path, and tells from a device
 * number which terminals must not be used as ports. Paths come from the ports directory when
 * something stands there, else from the built-in table; the two are never mixed. Nothing is
 * cached: the environment and the file system are asked again on each call, so two calls may
 * differ if either changed in between.
 */
#include "platform/serial/port_map.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace serial {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Plain ASCII, so the locale has no say in which names match.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty or relative XDG_CONFIG_HOME counts as unset, as the base-directory
// convention asks: a relative one would make the ports depend on the
// working directory.
std::string ConfigHome()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return config;

    std::string home;
    if (const char* value = std::getenv("HOME"); value && value[0] == '/') {
        home = value;
    } else {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when the system sets no limit; 16384 is then the size tried.
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        // getpwuid_r returns 0 with found null when the user has no entry. The strings it finds
        // lie in buffer, so home takes a copy before buffer goes.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    // Without this an unknown home would yield /.config at the root.
    if (home.empty())
        return {};
    return home + "/.config";
}

bool Exists(const std::string& path)
{
    struct stat info {};
    // lstat does not follow links, so a dangling link counts as present.
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

std::optional<int> PortNumber(std::string_view name)
{
    // These bounds make the fixed indexes below valid and keep the number to two digits, so it
    // cannot overflow.
    if (name.size() < 4 || name.size() > 5)
        return std::nullopt;
    if (Lower(name[0]) != 'c' || Lower(name[1]) != 'o' || Lower(name[2]) != 'm')
        return std::nullopt;
    const std::string_view digits = name.substr(3);
    // Refuses com0 as well as com01, so each port has one spelling apart from letter case.
    if (digits[0] == '0')
        return std::nullopt;
    int number = 0;
    for (char c : digits) {
        if (!IsDigit(c))
            return std::nullopt;
        // For Com12 number goes from 1 to 1 * 10 + 2 = 12; Com17 parses too and is refused by the
        // range check below.
        number = number * 10 + (c - '0');
    }
    if (number < kFirstPort || number > kLastPort)
        return std::nullopt;
    return number;
}

std::string PortsDirectory()
{
    const std::string config = ConfigHome();
    if (config.empty())
        return {};
    return config + "/zorvane/ports";
}

// Anything standing at the directory's path counts, even a file or a
// dangling link: it then defines no ports rather than letting the built-in
// table reach the machine's real devices.
bool PortsDirectoryInUse()
{
    const std::string directory = PortsDirectory();
    return !directory.empty() && Exists(directory);
}

std::string PortsDirectoryEntry(int number)
{
    if (number < kFirstPort || number > kLastPort)
        return {};
    const std::string directory = PortsDirectory();
    if (directory.empty())
        return {};
    return directory + "/com" + std::to_string(number);
}

std::string BuiltInPortPath(int number)
{
    if (number < kFirstPort || number > kLastPort)
        return {};
    // Ports count from 1 and devices from 0: port 8 is ttyUSB7, port 9 ttyACM0 and port 16
    // ttyACM7.
    if (number <= 8)
        return "/dev/ttyUSB" + std::to_string(number - 1);
    return "/dev/ttyACM" + std::to_string(number - 9);
}

std::string PortPath(int number)
{
    if (PortsDirectoryInUse()) {
        std::string entry = PortsDirectoryEntry(number);
        // A missing entry gives an empty path, not the built-in one. The test for an empty entry
        // covers a number out of range.
        return !entry.empty() && Exists(entry) ? entry : std::string();
    }
    return BuiltInPortPath(number);
}

bool PortsDirectoryMapsNoPort()
{
    if (!PortsDirectoryInUse())
        return false;
    for (int number = kFirstPort; number <= kLastPort; ++number)
        if (Exists(PortsDirectoryEntry(number)))
            return false;
    return true;
}

std::string NoPortsDefinedText()
{
    return "the ports directory " + PortsDirectory() +
           " defines no ports at all; remove it to go back to the built-in table";
}

const char* TerminalNotOwnedReason(dev_t device, dev_t controllingTerminal)
{
    // Majors and minors as Linux assigns them (Documentation/admin-guide/devices.txt).
    constexpr unsigned kTerminalMajor = 4;     // virtual consoles below minor 64, ttyS from 64
    constexpr unsigned kFirstSerialMinor = 64;
    constexpr unsigned kAuxTerminalMajor = 5;  // /dev/tty, /dev/console, /dev/ptmx
    // Zero means there is no controlling terminal, so it must not match a device numbered 0.
    if (controllingTerminal != 0 && device == controllingTerminal)
        return "the controlling terminal of this program";
    const unsigned deviceMajor = major(device);
    const unsigned deviceMinor = minor(device);
    if (deviceMajor == kAuxTerminalMajor) {
        switch (deviceMinor) {
        case 0: return "/dev/tty, the controlling terminal of whoever opens it";
        case 1: return "the system console";
        case 2: return "the pseudo-terminal multiplexer, which makes a new terminal on every open";
        default: return nullptr;
        }
    }
    // tty1 (4, 1) is refused, while ttyS0 (4, 64) passes.
    if (deviceMajor == kTerminalMajor && deviceMinor < kFirstSerialMinor)
        return "a virtual console";
    return nullptr;
}

} // namespace serial
