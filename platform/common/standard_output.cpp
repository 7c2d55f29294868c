/*
 * Sends text to descriptor 1 past stdio's buffer, and reports the first failure as an errno.
 */
#include "platform/common/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

int WriteStandardOutput(const std::string& text)
{
    // Text that stdio still holds must leave first to keep the order.
    if (std::fflush(stdout) != 0)
        return errno;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}
