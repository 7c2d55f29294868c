/*
 * Runs flrig's listening side: a peer the listener admits becomes a connection that is recorded,
 * then started. The records hold weak pointers, so they keep no connection alive, and ended ones
 * are dropped when the next peer arrives. Closing stops the listener first and then the
 * connections still alive.
 */
#include "server/flrig/FlrigServer.h"

#include <algorithm>
#include <utility>

#include "server/flrig/FlrigConnection.h"
#include "server/net/ClientIdentity.h"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The listener is the last member declared, so the list and the timeout that its callback reaches
// through `this` are built before it and destroyed after it.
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

bool FlrigServer::Listen(const tcp::endpoint& where, std::string* error, boost::system::error_code* code)
{
    return m_listener.Listen(where, error, code);
}

std::vector<tcp::endpoint> FlrigServer::LocalEndpoints() const
{
    return m_listener.LocalEndpoints();
}

void FlrigServer::Admitted(tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<void> token)
{
    Client client = MakeClient(peer, "flrig");
    auto connection = FlrigConnection::Make(std::move(socket), m_station, client, std::move(token), m_stallTimeout);
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [](const Open& open) {
                                           const std::shared_ptr<FlrigConnection> c = open.connection.lock();
                                           return !c || c->Ended();
                                       }),
                        m_connections.end());
    // Recorded before Start, so a connection that begins work at once is already visible to
    // Connections and Close.
    m_connections.push_back({connection, std::move(client)});
    connection->Start();
}

std::vector<OpenConnection> FlrigServer::Connections() const
{
    std::vector<OpenConnection> connections;
    for (const Open& open : m_connections) {
        const std::shared_ptr<FlrigConnection> connection = open.connection.lock();
        if (!connection || connection->Ended())
            continue;
        // The closer holds a weak pointer too: kept past the connection's end, it does nothing.
        connections.push_back({open.client, connection->LastRequest(), [weak = open.connection] {
                                   if (const std::shared_ptr<FlrigConnection> c = weak.lock())
                                       c->Stop();
                               }});
    }
    return connections;
}

void FlrigServer::Close()
{
    if (m_listener.Stopped())
        return;
    m_listener.Stop();
    // The list is moved out first, so nothing that Stop sets off can change the vector being
    // walked.
    const std::vector<Open> connections = std::move(m_connections);
    m_connections.clear();
    for (const Open& open : connections)
        if (const std::shared_ptr<FlrigConnection> connection = open.connection.lock())
            connection->Stop();
}

void FlrigServer::SetStallTimeout(std::chrono::milliseconds timeout)
{
    m_stallTimeout = timeout;
}

} // namespace server
