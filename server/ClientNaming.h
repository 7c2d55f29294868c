// How a client is named to the station, the log and the fail-safes: one
// number sequence for every front end, so that a rigctld client and an
// flrig client never share a number, and one way to write its address.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace server {

// The next client number, from 1; safe from any thread.
std::uint64_t NextClientId();

// "127.0.0.1:50312" or "[::1]:50312".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace server
