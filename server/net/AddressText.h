// Addresses as the command line and the log write them: "127.0.0.1:4532",
// "[::1]:4532", and for the transceiver's rigctld also a host name
// ("shack-pc:4532").
//
// An IPv6 address always stands in brackets, so that its colons are not
// taken for the port's. The readers never resolve a name: a host name
// is only checked for its form and resolved when it is connected to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace server {

// A host, by name or numeric address, and a port. An IPv6 address is held
// without its brackets.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;

    // The host as an address when it is a numeric one.
    std::optional<boost::asio::ip::address> Address() const;
    // "host:port", with an IPv6 address in brackets.
    std::string Text() const;

    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// A numeric address and a port 0 ... 65535 to listen on ("127.0.0.1:4532",
// "[::1]:4532"; 0 lets the system choose). An IPv4 address in IPv6 form
// ("[::ffff:127.0.0.1]:4532") is refused, as an IPv6-only socket cannot
// listen on it. On a fault, nothing comes back and `why` says what is
// wrong, for a message that names the text.
std::optional<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text, std::string& why);

// A host name, IPv4 address or bracketed IPv6 address and a port
// 1 ... 65535 to connect to. On a fault, as ParseListenAddress.
std::optional<HostPort> ParseHostPort(std::string_view text, std::string& why);

// "127.0.0.1:4532" or "[::1]:4532"; an IPv4 peer on an IPv6 socket
// ("::ffff:127.0.0.1") is written as the IPv4 address it is.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace server
