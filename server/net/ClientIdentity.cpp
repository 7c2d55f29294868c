#include "server/net/ClientIdentity.h"

#include <atomic>

#include "server/net/AddressText.h"

namespace server {

namespace asio = boost::asio;

Client MakeClient(const asio::ip::tcp::endpoint& peer, std::string protocol)
{
    static std::atomic<std::uint64_t> lastId{0};
    Client client;
    client.id = ++lastId;
    client.address = EndpointText(peer);
    client.protocol = std::move(protocol);
    return client;
}

} // namespace server
