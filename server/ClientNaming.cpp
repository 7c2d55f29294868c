/*
 * Numbers clients from one atomic counter shared by the callers on any thread, and writes
 * endpoints as text.
 */
#include "server/ClientNaming.h"

#include <atomic>

namespace server {

std::uint64_t NextClientId()
{
    static std::atomic<std::uint64_t> last{0};
    // fetch_add returns the value before the addition, so the first number is 0 + 1.
    return last.fetch_add(1) + 1;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint)
{
    const std::string port = std::to_string(endpoint.port());
    const boost::asio::ip::address address = endpoint.address();
    if (address.is_v6())
        return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

} // namespace server
