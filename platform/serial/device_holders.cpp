#include "platform/serial/device_holders.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/common/file_descriptor.h"

namespace serial {

namespace {

// The kernel keeps a process name to 15 bytes; read a little more so that a
// longer one from an odd tree is cut, not mistaken.
constexpr std::size_t kMaxNameBytes = 64;

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
// A directory stream; closing it closes the descriptor it was opened on.
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// Takes the descriptor over into a directory stream. On failure the
// descriptor is closed and the stream is null.
Directory OpenDirectoryStream(FileDescriptor fd)
{
    if (!fd)
        return nullptr;
    Directory dir(::fdopendir(fd.Get()));
    if (dir)
        fd.Release();
    return dir;
}

std::optional<pid_t> ProcessId(const char* entry)
{
    if (*entry < '1' || *entry > '9')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(entry, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0 || value != static_cast<pid_t>(value))
        return std::nullopt;
    return static_cast<pid_t>(value);
}

std::string ProcessName(int processDir)
{
    const FileDescriptor fd(::openat(processDir, "comm", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return {};
    char buffer[kMaxNameBytes];
    ssize_t n;
    do {
        n = ::read(fd.Get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return {};
    std::string name(buffer, static_cast<std::size_t>(n));
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// The devices of the set that this process has open, each once.
std::set<dev_t> DevicesHeld(int processDir, const std::set<dev_t>& devices)
{
    std::set<dev_t> held;
    const Directory fdDir =
        OpenDirectoryStream(FileDescriptor(::openat(processDir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!fdDir)
        return held; // not ours to read, or gone
    const int fdDirFd = ::dirfd(fdDir.get());
    while (const dirent* entry = ::readdir(fdDir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        // Follows the descriptor's link to the open file itself.
        struct stat info {};
        if (::fstatat(fdDirFd, entry->d_name, &info, 0) != 0 || !S_ISCHR(info.st_mode))
            continue;
        if (devices.count(info.st_rdev))
            held.insert(info.st_rdev);
    }
    return held;
}

} // namespace

std::map<dev_t, std::vector<DeviceHolder>> FindDeviceHolders(const std::set<dev_t>& devices,
                                                              const std::string& procRoot)
{
    std::map<dev_t, std::vector<DeviceHolder>> holders;
    if (devices.empty())
        return holders;
    const Directory root =
        OpenDirectoryStream(FileDescriptor(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!root)
        return holders;
    const int rootFd = ::dirfd(root.get());
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(root.get())) {
        const std::optional<pid_t> pid = ProcessId(entry->d_name);
        if (!pid || *pid == self)
            continue;
        const FileDescriptor processDir(::openat(rootFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!processDir)
            continue;
        const std::set<dev_t> held = DevicesHeld(processDir.Get(), devices);
        if (!held.empty()) {
            const DeviceHolder holder{*pid, ProcessName(processDir.Get())};
            for (const dev_t device : held)
                holders[device].push_back(holder);
        }
    }
    return holders;
}

} // namespace serial
