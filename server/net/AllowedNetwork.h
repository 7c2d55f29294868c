// One entry of the list of client addresses that may connect: an IPv4 or
// IPv6 network ("192.168.1.0/24", "fd00::/8"), or one address ("10.0.0.5"
// is 10.0.0.5/32, "::1" is ::1/128).
//
// A client on IPv4 that reaches an IPv6 socket shows up as ::ffff:a.b.c.d;
// it is the IPv4 client all the same and is checked against the IPv4
// entries only. An entry written as such an address (::ffff:10.0.0.0/104)
// therefore becomes the IPv4 entry it stands for (10.0.0.0/8).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace server {

class AllowedNetwork {
public:
    // Bits of the address beyond the prefix length are cleared.
    explicit AllowedNetwork(const boost::asio::ip::network_v4& network);
    explicit AllowedNetwork(const boost::asio::ip::network_v6& network);

    // "ADDR/LEN" or "ADDR". An address with bits set beyond the prefix
    // (10.0.0.5/8) is refused rather than widened: it is more often a typo
    // for one address than meant for the whole network. On a fault,
    // nothing comes back and `why` says what is wrong.
    static std::optional<AllowedNetwork> Parse(std::string_view text, std::string& why);

    bool Contains(const boost::asio::ip::address& peer) const;

    // "192.168.1.0/24", "::1/128".
    std::string Text() const;

    friend bool operator==(const AllowedNetwork&, const AllowedNetwork&) = default;

private:
    std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6> m_network;
};

// What may connect when no list is given: this machine only, 127.0.0.0/8
// and ::1.
std::vector<AllowedNetwork> LoopbackNetworks();

} // namespace server
