#include "platform/common/standard_streams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool MakeStandardDescriptorsSafe()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is taken, and every lower one is open by
        // now, so the new descriptor is fd itself.
        const int flags = fd == STDERR_FILENO ? O_WRONLY : O_RDONLY;
        int opened = -1;
        do {
            opened = ::open("/dev/null", flags);
        } while (opened < 0 && errno == EINTR);
        if (opened != fd) {
            if (opened >= 0)
                ::close(opened);
            return false;
        }
    }
    return true;
}
