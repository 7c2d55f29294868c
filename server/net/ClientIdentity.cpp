/*
 * Builds the record of a new client: each MakeClient turns its kind of peer into text and passes
 * it to NextClient, which draws the id.
 */
#include "server/net/ClientIdentity.h"

#include <atomic>
#include <fstream>

#include "platform/common/printable.h"
#include "server/net/AddressText.h"

namespace server {

namespace asio = boost::asio;

namespace {

Client NextClient(std::string address, std::string protocol)
{
    // Shared by both overloads; the atomic increment gives concurrent callers different ids,
    // starting at 1.
    static std::atomic<std::uint64_t> lastId{0};
    Client client;
    client.id = ++lastId;
    client.address = std::move(address);
    client.protocol = std::move(protocol);
    return client;
}

} // namespace

Client MakeClient(const asio::ip::tcp::endpoint& peer, std::string protocol)
{
    return NextClient(EndpointText(peer), std::move(protocol));
}

Client MakeClient(pid_t peerPid, std::string protocol)
{
    return NextClient(LocalPeerName(peerPid), std::move(protocol));
}

std::string ProcessName(pid_t pid)
{
    std::string name;
    // For a pid of 0 or less, as for a file that does not open, name stays empty and LocalPeerName
    // falls back to "process".
    if (pid > 0) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, name);
    }
    return Printable(name);
}

std::string LocalPeerName(pid_t pid)
{
    const std::string name = ProcessName(pid);
    return (name.empty() ? std::string("process") : name) + "[" + std::to_string(pid) + "]";
}

} // namespace server
