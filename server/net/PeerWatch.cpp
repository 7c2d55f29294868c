/*
 * Sets a socket's keep-alive options one by one from a small table, handing back the first error.
 */
#include "server/net/PeerWatch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace server {

boost::system::error_code WatchForDeadPeer(int fd)
{
    const int on = 1;
    // In seconds: a vanished peer is given up after about 10 + 3 * 5 = 25 s of silence.
    const int idle = 10;
    const int interval = 5;
    const int count = 3;
    struct Option {
        int level;
        int name;
        const int* value;
    };
    // A refusal leaves the options before it in force.
    for (const Option& option : {Option{SOL_SOCKET, SO_KEEPALIVE, &on}, Option{IPPROTO_TCP, TCP_KEEPIDLE, &idle},
                                 Option{IPPROTO_TCP, TCP_KEEPINTVL, &interval},
                                 Option{IPPROTO_TCP, TCP_KEEPCNT, &count}})
        if (::setsockopt(fd, option.level, option.name, option.value, sizeof *option.value) != 0)
            return {errno, boost::system::system_category()};
    return {};
}

} // namespace server
