// Notices a client that is gone without a word: a station computer that
// lost power or its network while keyed sends neither a close nor a reset.
// TCP keep-alive probes it after a short quiet time, so that its
// connection ends (abruptly, undoing its key) within half a minute instead
// of the system's two hours.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace server {

// About 10 s of quiet, then 3 probes 5 s apart.
void WatchForDeadPeer(boost::asio::ip::tcp::socket& socket);

} // namespace server
