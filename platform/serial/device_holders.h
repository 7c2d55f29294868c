// Which processes have a device open, as /proc shows it.
//
// The exclusive open of the port layer keeps out only programs that lock a
// port as it does; a program that opened the device first without a lock
// is not seen by the open at all. The listing names such holders instead.
// A process whose descriptors we may not read (another user's, without
// privilege) is left out without a word, so the answer is "the holders we
// can see", never a promise that there is none.
#pragma once

#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace serial {

struct DeviceHolder {
    pid_t pid = 0;
    std::string name; // /proc/<pid>/comm as the process set it, unescaped; empty when unreadable
};

// For each of the character devices (by device number), the processes other
// than this one that have it open, in the order /proc lists them; a device
// nobody is seen to hold has no entry. procRoot is "/proc" in use.
std::map<dev_t, std::vector<DeviceHolder>> FindDeviceHolders(const std::set<dev_t>& devices,
                                                              const std::string& procRoot = "/proc");

} // namespace serial
