/*
 * Classifies what a path leads to from its metadata, without opening the device. The lstat looks
 * at the entry itself and the stat at what its links lead to; comparing the two tells a dangling
 * link from a missing entry.
 */
#include "platform/serial/device_entry.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace serial {

namespace fs = std::filesystem;

DeviceEntry ExamineDeviceEntry(const std::string& path)
{
    DeviceEntry entry;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0)
        return entry;

    const bool isLink = S_ISLNK(own.st_mode);
    if (isLink) {
        std::error_code error;
        entry.linkTarget = fs::read_symlink(path, error).string();
    }

    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        entry.kind = isLink ? EntryKind::DanglingLink : EntryKind::Missing;
        return entry;
    }
    // The stat has succeeded by now; should canonical still fail, as when the entry vanishes in
    // between, resolved stays empty and the kind is set all the same.
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    if (!error)
        entry.resolved = resolved.string();

    if (!S_ISCHR(target.st_mode)) {
        entry.kind = EntryKind::NotCharacterDevice;
        return entry;
    }
    entry.kind = EntryKind::CharacterDevice;
    entry.device = target.st_rdev;
    return entry;
}

bool MayOpenReadWrite(const std::string& path)
{
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EPERM);
}

bool IsDirectory(const std::string& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

} // namespace serial
