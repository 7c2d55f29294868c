// What stands at a port's path, found without opening it (see sysfs.h for
// why a listing must not open a serial port).
#pragma once

#include <string>
#include <sys/types.h>

namespace serial {

enum class EntryKind {
    Missing,            // nothing at the path
    DanglingLink,       // a symbolic link to nothing, or a loop of links
    CharacterDevice,    // the path leads to a character device
    NotCharacterDevice, // it leads to a file, a directory, a FIFO ...
};

struct DeviceEntry {
    EntryKind kind = EntryKind::Missing;
    std::string linkTarget; // the link's own text when the path itself is a symbolic link
    std::string resolved;   // the path after every link, when it leads somewhere
    dev_t device = 0;       // the device number of a CharacterDevice, else 0
};

// Examines path with lstat, readlink and stat; a path that cannot be
// examined (no search permission on a folder) counts as Missing.
DeviceEntry ExamineDeviceEntry(const std::string& path);

// Whether the open the port layer makes (reading and writing) would be
// allowed, judged as the kernel judges it: by the effective ids. True also
// when the check fails for another reason than permission, so that only a
// sure refusal is reported as one.
bool MayOpenReadWrite(const std::string& path);

// True when path is a directory, or a symbolic link to one.
bool IsDirectory(const std::string& path);

} // namespace serial
