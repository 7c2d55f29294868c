// Who a client connection is, as the log and the station name it: a number
// unique for the server's life, whichever front end took the connection,
// and the peer's address as text.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "server/station/Station.h"

namespace server {

// A client with the next id (1, 2, ...; safe from any thread), the peer's
// address (EndpointText) and the protocol's name.
Client MakeClient(const boost::asio::ip::tcp::endpoint& peer, std::string protocol);

} // namespace server
