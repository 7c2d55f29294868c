#include "server/rigctl/RigctlServer.h"

#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <utility>

#include "server/net/AddressText.h"
#include "server/net/ClientIdentity.h"
#include "server/app/Log.h"
#include "server/net/PeerWatch.h"
#include "server/rigctl/RigctlSession.h"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// After a failed accept (no descriptor left, most often), the next try waits
// this long, so that the loop does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptRetry{100};

} // namespace

struct RigctlServer::Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    bool failing = false; // an accept failure has been logged and not yet followed by a success
};

RigctlServer::RigctlServer(asio::io_context& io, Station& station, Admit admit, RigctlSession::Timing timing)
    : m_io(io), m_station(station), m_admit(std::move(admit)), m_timing(timing)
{
}

RigctlServer::~RigctlServer()
{
    Close();
    m_alive.reset();
}

bool RigctlServer::Listen(const tcp::endpoint& where, std::string* error)
{
    const std::string name = EndpointText(where);
    auto fail = [&](const std::string& why) {
        if (error)
            *error = name + ": " + why;
        return false;
    };
    if (m_closed)
        return fail("the server is closed");

    auto listener = std::make_shared<Listener>(m_io);
    tcp::acceptor& acceptor = listener->acceptor;
    error_code ec;
    acceptor.open(where.protocol(), ec);
    if (!ec && where.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(true), ec);
    // A restart finds the port free again while connections of the last run
    // linger in TIME_WAIT; a port another program listens on stays refused.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(where, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return fail(ec.message());
    }
    LogVerbose("rigctl: listening on " + EndpointText(acceptor.local_endpoint(ec)));
    m_listeners.push_back(listener);
    Accept(listener);
    return true;
}

std::vector<tcp::endpoint> RigctlServer::LocalEndpoints() const
{
    std::vector<tcp::endpoint> endpoints;
    for (const std::shared_ptr<Listener>& listener : m_listeners) {
        error_code ec;
        const tcp::endpoint endpoint = listener->acceptor.local_endpoint(ec);
        if (!ec)
            endpoints.push_back(endpoint);
    }
    return endpoints;
}

void RigctlServer::Accept(const std::shared_ptr<Listener>& listener)
{
    std::weak_ptr<int> alive = m_alive;
    listener->acceptor.async_accept([this, alive, listener](error_code ec, tcp::socket socket) {
        if (alive.expired() || m_closed || ec == asio::error::operation_aborted)
            return;
        if (ec) {
            if (!listener->failing)
                Log(LogKind::Error, "rigctl: accepting a connection failed: " + ec.message() + "; trying again");
            listener->failing = true;
            listener->retry.expires_after(kAcceptRetry);
            listener->retry.async_wait([this, alive, listener](error_code waited) {
                if (!waited && !alive.expired() && !m_closed)
                    Accept(listener);
            });
            return;
        }
        listener->failing = false;
        Admitted(std::move(socket));
        Accept(listener);
    });
}

void RigctlServer::Admitted(tcp::socket socket)
{
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return; // gone again before we looked: the socket closes with its scope
    std::shared_ptr<void> admission = m_admit ? m_admit(peer) : nullptr;
    if (!admission) {
        socket.close(ec);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    WatchForDeadPeer(socket);
    Client client = MakeClient(peer, "rigctl");
    const std::uint64_t id = client.id;
    std::weak_ptr<int> alive = m_alive;
    auto session = std::make_shared<RigctlSession>(std::move(socket), m_station, std::move(client),
                                                   std::move(admission), [this, alive](std::uint64_t gone) {
                                                       if (!alive.expired())
                                                           m_sessions.erase(gone);
                                                   },
                                                   m_timing);
    m_sessions.emplace(id, session);
    session->Start();
}

void RigctlServer::Close()
{
    if (m_closed)
        return;
    m_closed = true;
    for (const std::shared_ptr<Listener>& listener : m_listeners) {
        error_code ignored;
        listener->acceptor.close(ignored);
        listener->retry.cancel();
    }
    m_listeners.clear();
    // Each session takes itself out of the map as it ends.
    std::map<std::uint64_t, std::shared_ptr<RigctlSession>> sessions = std::move(m_sessions);
    m_sessions.clear();
    for (auto& entry : sessions)
        entry.second->Stop();
}

} // namespace server
