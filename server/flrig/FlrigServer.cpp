#include "server/flrig/FlrigServer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <utility>

#include "server/net/AddressText.h"
#include "server/net/ClientIdentity.h"
#include "server/flrig/FlrigConnection.h"
#include "server/app/Log.h"
#include "server/net/PeerWatch.h"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (out of descriptors, say), the next try waits this
// long instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetry{200};

} // namespace

// What the accept handlers hold on to: it stays while one is pending, even
// after the server object has gone, and then only refuses.
struct FlrigServer::Shared : std::enable_shared_from_this<Shared> {
    Shared(asio::io_context& context, Station& s, Admit a) : io(context), station(s), admit(std::move(a)) {}

    void Accept(tcp::acceptor& acceptor);
    void OnAccepted(tcp::acceptor& acceptor, const boost::system::error_code& error, tcp::socket socket);

    asio::io_context& io;
    Station& station;
    Admit admit;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::unique_ptr<asio::steady_timer>> retries;
    std::vector<std::weak_ptr<FlrigConnection>> connections;
    std::chrono::milliseconds stallTimeout = kStallTimeout;
    bool closed = false;
};

void FlrigServer::Shared::Accept(tcp::acceptor& acceptor)
{
    acceptor.async_accept([self = shared_from_this(), &acceptor](const boost::system::error_code& error,
                                                                  tcp::socket socket) {
        self->OnAccepted(acceptor, error, std::move(socket));
    });
}

void FlrigServer::Shared::OnAccepted(tcp::acceptor& acceptor, const boost::system::error_code& error,
                                     tcp::socket socket)
{
    if (closed)
        return;
    if (error) {
        Log("flrig: accept failed (" + error.message() + "), trying again");
        auto& timer = retries.emplace_back(std::make_unique<asio::steady_timer>(io, kAcceptRetry));
        timer->async_wait([self = shared_from_this(), &acceptor, done = timer.get()](const boost::system::error_code&) {
            if (self->closed)
                return;
            auto& timers = self->retries;
            timers.erase(std::remove_if(timers.begin(), timers.end(),
                                        [done](const auto& t) { return t.get() == done; }),
                         timers.end());
            self->Accept(acceptor);
        });
        return;
    }
    Accept(acceptor);

    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec)
        return; // gone before it could be looked at
    std::shared_ptr<void> token = admit(peer);
    if (!token)
        return; // the gate refused and said why; the socket closes here
    socket.set_option(tcp::no_delay(true), ec);
    WatchForDeadPeer(socket);

    Client client = MakeClient(peer, "flrig");
    auto connection =
        FlrigConnection::Make(std::move(socket), station, std::move(client), std::move(token), stallTimeout);
    connections.erase(std::remove_if(connections.begin(), connections.end(),
                                     [](const std::weak_ptr<FlrigConnection>& c) { return c.expired(); }),
                      connections.end());
    connections.push_back(connection);
    connection->Start();
}

FlrigServer::FlrigServer(asio::io_context& io, Station& station, Admit admit)
    : m_shared(std::make_shared<Shared>(io, station, std::move(admit)))
{
}

FlrigServer::~FlrigServer()
{
    Close();
}

bool FlrigServer::Listen(const tcp::endpoint& where, std::string* error)
{
    if (m_shared->closed) {
        *error = EndpointText(where) + ": the server is closed";
        return false;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(m_shared->io);
    boost::system::error_code ec;
    acceptor->open(where.protocol(), ec);
    if (!ec)
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && where.address().is_v6())
        acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        acceptor->bind(where, ec);
    if (!ec)
        acceptor->listen(tcp::socket::max_listen_connections, ec);
    if (ec) {
        *error = EndpointText(where) + ": " + ec.message();
        return false;
    }
    m_shared->Accept(*acceptor);
    m_shared->acceptors.push_back(std::move(acceptor));
    return true;
}

std::vector<tcp::endpoint> FlrigServer::LocalEndpoints() const
{
    std::vector<tcp::endpoint> endpoints;
    for (const auto& acceptor : m_shared->acceptors) {
        boost::system::error_code ec;
        const tcp::endpoint endpoint = acceptor->local_endpoint(ec);
        if (!ec)
            endpoints.push_back(endpoint);
    }
    return endpoints;
}

void FlrigServer::Close()
{
    Shared& shared = *m_shared;
    if (shared.closed)
        return;
    shared.closed = true;
    for (const auto& acceptor : shared.acceptors) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    }
    for (const auto& timer : shared.retries)
        timer->cancel();
    const std::vector<std::weak_ptr<FlrigConnection>> connections = std::move(shared.connections);
    shared.connections.clear();
    for (const std::weak_ptr<FlrigConnection>& weak : connections)
        if (const std::shared_ptr<FlrigConnection> connection = weak.lock())
            connection->Stop();
}

void FlrigServer::SetStallTimeout(std::chrono::milliseconds timeout)
{
    m_shared->stallTimeout = timeout;
}

} // namespace server
