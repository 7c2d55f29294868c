// Notices a client that is gone without a word: a station computer that
// lost power or its network while keyed sends neither a close nor a reset.
// TCP keep-alive probes it after a short quiet time, so that its
// connection ends (abruptly, undoing its key) within half a minute instead
// of the system's two hours.
#pragma once

#include <boost/system/error_code.hpp>

namespace server {

// About 10 s of quiet, then 3 probes 5 s apart, on the socket `fd`. Set on
// a listening socket, the connections it accepts inherit the probe. An
// error when the system refused an option; the socket then probes with
// the system's times or not at all.
boost::system::error_code WatchForDeadPeer(int fd);

} // namespace server
