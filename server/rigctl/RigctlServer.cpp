/*
 * Turns each connection the listener admits into a running session and keeps it in a map by client
 * id until it ends. The map shares ownership with the session's own pending handlers, so a session
 * can outlive its entry, and even the server. A session that ends calls back to erase its entry,
 * which shapes how closing walks the map.
 */
#include "server/rigctl/RigctlServer.h"

#include <utility>

#include "server/net/ClientIdentity.h"
#include "server/rigctl/RigctlSession.h"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;

RigctlServer::RigctlServer(asio::io_context& io, Station& station, Admit admit, RigctlSession::Timing timing)
    : m_station(station),
      m_timing(timing),
      m_listener(io, "rigctl", std::move(admit), [this](tcp::socket socket, const tcp::endpoint& peer,
                                                       std::shared_ptr<void> admission) {
          Admitted(std::move(socket), peer, std::move(admission));
      })
{
}

RigctlServer::~RigctlServer()
{
    Close();
    // Expires the weak copies only after Close, whose sessions still call back into this object
    // while they end.
    m_alive.reset();
}

bool RigctlServer::Listen(const tcp::endpoint& where, std::string* error, boost::system::error_code* code)
{
    return m_listener.Listen(where, error, code);
}

std::vector<tcp::endpoint> RigctlServer::LocalEndpoints() const
{
    return m_listener.LocalEndpoints();
}

void RigctlServer::Admitted(tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<void> admission)
{
    Client client = MakeClient(peer, "rigctl");
    // Copied out first, because the client is moved into the session below.
    const std::uint64_t id = client.id;
    std::weak_ptr<int> alive = m_alive;
    auto session = std::make_shared<RigctlSession>(std::move(socket), m_station, std::move(client),
                                                   std::move(admission), [this, alive](std::uint64_t gone) {
                                                       if (!alive.expired())
                                                           m_sessions.erase(gone);
                                                   },
                                                   m_timing);
    // Entered before Start, so the entry is there to erase whenever the session ends.
    m_sessions.emplace(id, session);
    session->Start();
}

std::vector<OpenConnection> RigctlServer::Connections() const
{
    std::vector<OpenConnection> connections;
    connections.reserve(m_sessions.size());
    for (const auto& [id, session] : m_sessions)
        connections.push_back({session->GetClient(), session->LastRequest(),
                               [weak = std::weak_ptr<RigctlSession>(session)] {
                                   // The weak pointer keeps the list from prolonging a session;
                                   // closing one already destroyed does nothing.
                                   if (const std::shared_ptr<RigctlSession> open = weak.lock())
                                       open->Stop("closed to make room for a newcomer");
                               }});
    return connections;
}

void RigctlServer::Close()
{
    if (m_listener.Stopped())
        return;
    m_listener.Stop();
    // Each session takes itself out of the map as it ends.
    std::map<std::uint64_t, std::shared_ptr<RigctlSession>> sessions = std::move(m_sessions);
    // Stop runs the erase callback at once; with the entries moved to a local map, it finds
    // nothing here and cannot invalidate the loop's iterator.
    m_sessions.clear();
    for (auto& entry : sessions)
        entry.second->Stop();
}

} // namespace server
