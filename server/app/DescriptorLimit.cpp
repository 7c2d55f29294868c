#include "server/app/DescriptorLimit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

namespace server {

std::uint64_t RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit still stops at the system's most
        // (fs.nr_open), which setrlimit refuses to exceed: keep what was.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t OpenDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 16; // the standard streams, the log's, the event loop's and the signals', with room
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count > 0 ? count - 1 : 0; // less the directory's own
}

std::size_t ConnectionsThatFit(std::uint64_t descriptors, std::size_t reserved, std::size_t cap)
{
    if (descriptors <= reserved)
        return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(descriptors - reserved, cap));
}

} // namespace server
