/*
 * Reads the process's open descriptors from /proc/self/fd and reports those that an earlier
 * listing did not contain.
 */
#include "tests/support/descriptors.h"

#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

namespace testsupport {

std::set<int> OpenDescriptors()
{
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    // Reading the folder needs a descriptor of its own, which would otherwise appear in the
    // result.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

std::string DescriptorWatch::Leaked() const
{
    std::string report;
    for (int fd : OpenDescriptors()) {
        if (m_before.count(fd))
            continue;
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // A link that cannot be read still gets its line, such as "7 -> ?", so the descriptor is
        // counted.
        report += std::to_string(fd) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
    }
    return report;
}

} // namespace testsupport
