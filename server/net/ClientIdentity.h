// Who a client connection is, as the log and the station name it: a number
// unique for the server's life, whichever front end took the connection,
// and the peer's address as text: its IP address and port, or for a peer
// on this machine's control socket its program and process id.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <sys/types.h>

#include "server/station/Station.h"

namespace server {

// A client with the next id (1, 2, ...; safe from any thread), the peer's
// address (EndpointText) and the protocol's name.
Client MakeClient(const boost::asio::ip::tcp::endpoint& peer, std::string protocol);

// The same for a local peer, named by LocalPeerName.
Client MakeClient(pid_t peerPid, std::string protocol);

// A process's name as the kernel keeps it (/proc/PID/comm, at most 15
// bytes), made printable; empty when it cannot be read (it has gone).
std::string ProcessName(pid_t pid);

// A process as the log names it: its name and its id,
// "zorvane-ctl[4242]"; "process[4242]" when its name cannot be read.
std::string LocalPeerName(pid_t pid);

} // namespace server
