// Two rules for every backend call the port layer makes.
#pragma once

#include <cerrno>

namespace serial {

// The error of a backend call that returned failure; a test backend that
// forgets errno must not make the failure look like success.
inline int LastErrno()
{
    return errno != 0 ? errno : EIO;
}

// Makes the call again as long as a signal interrupted it (-1 with EINTR);
// what the last attempt returned, with its errno.
template <typename Call>
auto RetryOnInterrupt(Call call)
{
    decltype(call()) result;
    do {
        errno = 0;
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

} // namespace serial
