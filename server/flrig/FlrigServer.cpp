#include "server/flrig/FlrigServer.h"

#include <algorithm>
#include <utility>

#include "server/flrig/FlrigConnection.h"
#include "server/net/ClientIdentity.h"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

FlrigServer::FlrigServer(asio::io_context& io, Station& station, Admit admit)
    : m_station(station),
      m_listener(io, "flrig", std::move(admit),
                 [this](tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<void> token) {
                     Admitted(std::move(socket), peer, std::move(token));
                 })
{
}

FlrigServer::~FlrigServer()
{
    Close();
}

bool FlrigServer::Listen(const tcp::endpoint& where, std::string* error)
{
    return m_listener.Listen(where, error);
}

std::vector<tcp::endpoint> FlrigServer::LocalEndpoints() const
{
    return m_listener.LocalEndpoints();
}

void FlrigServer::Admitted(tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<void> token)
{
    Client client = MakeClient(peer, "flrig");
    auto connection = std::make_shared<FlrigConnection>(std::move(socket), m_station, std::move(client),
                                                        std::move(token), m_stallTimeout);
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [](const std::weak_ptr<FlrigConnection>& c) { return c.expired(); }),
                        m_connections.end());
    m_connections.push_back(connection);
    connection->Start();
}

void FlrigServer::Close()
{
    if (m_listener.Stopped())
        return;
    m_listener.Stop();
    const std::vector<std::weak_ptr<FlrigConnection>> connections = std::move(m_connections);
    m_connections.clear();
    for (const std::weak_ptr<FlrigConnection>& weak : connections)
        if (const std::shared_ptr<FlrigConnection> connection = weak.lock())
            connection->Stop();
}

void FlrigServer::SetStallTimeout(std::chrono::milliseconds timeout)
{
    m_stallTimeout = timeout;
}

} // namespace server
