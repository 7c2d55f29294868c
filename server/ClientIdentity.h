// Who a client connection is, as the log and the station name it: a number
// unique for the server's life, whichever front end took the connection,
// and the peer's address as text.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "server/Station.h"

namespace server {

// "127.0.0.1:50312" or "[::1]:50312"; an IPv4 peer on an IPv6 socket
// ("::ffff:127.0.0.1") is written as the IPv4 address it is.
std::string AddressText(const boost::asio::ip::tcp::endpoint& endpoint);

// A client with the next id (1, 2, ...; safe from any thread), the peer's
// address and the protocol's name.
Client MakeClient(const boost::asio::ip::tcp::endpoint& peer, std::string protocol);

} // namespace server
