// Changing the ports directory (port_map.h) for zorvane-ctl's map and unmap,
// and finding a device's stable name and what would let the user open it.
//
// Entries are only ever symbolic links, put in place by rename so that a
// reader never finds the name missing halfway; anything else found at an
// entry's path is left as it is.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace serial {

// Creates path and its missing parents (mkdir -p), mode 0700 for what it
// creates; directories that exist keep their mode. Empty on success, else
// the reason.
std::string MakeDirectories(const std::string& path);

// Makes entry a symbolic link to target, in place of a symbolic link there:
// the link is made under a temporary name beside it and renamed over it.
// Empty on success, else the reason; nothing is left behind on failure.
std::string PlaceLink(const std::string& entry, const std::string& target);

// The entry of directory (/dev/serial/by-id) that leads to the character
// device with this number; the first by name when several do, empty when
// none does or the directory cannot be read.
std::string FindStableName(const std::string& directory, dev_t device);

// What would let the user open the device at path for reading and writing:
// "join the group dialout (then log in again)" when the group may, and
// "install a udev rule: zorvane-ctl udev-rule <port>" for a USB adapter,
// joined by ", or ". Empty when neither would help or path cannot be read.
std::string PermissionAdvice(const std::string& path, std::string_view portName,
                             const std::string& sysRoot = "/sys");

} // namespace serial
