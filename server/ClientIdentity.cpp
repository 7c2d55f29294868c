/*
 * Names a new connection: the peer's endpoint becomes printable text, which is stored in the
 * client beside a number from one process-wide counter.
 */
#include "server/ClientIdentity.h"

#include <atomic>

namespace server {

namespace asio = boost::asio;

std::string AddressText(const asio::ip::tcp::endpoint& endpoint)
{
    asio::ip::address address = endpoint.address();
    // Unwrapped before the family test below, so a mapped peer gets no brackets.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6())
        return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

Client MakeClient(const asio::ip::tcp::endpoint& peer, std::string protocol)
{
    // Atomic, so simultaneous calls still get different numbers.
    static std::atomic<std::uint64_t> lastId{0};
    Client client;
    client.id = ++lastId;
    client.address = AddressText(peer);
    client.protocol = std::move(protocol);
    return client;
}

} // namespace server
