#include "server/net/Listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <utility>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/net/AddressText.h"
#include "server/net/PeerWatch.h"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct Listener::Port {
    explicit Port(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    tcp::endpoint peer; // of the accept pending
    std::uint64_t failures = 0; // in a row, since the last accept that worked
};

// What the pending handlers hold on to: it outlives the listener while one
// is pending, and then only tells them to stop.
struct Listener::State : std::enable_shared_from_this<State> {
    State(asio::io_context& context, std::string name, Admit a, Accepted b)
        : io(context), protocol(std::move(name)), admit(std::move(a)), accepted(std::move(b))
    {
    }

    void Accept(const std::shared_ptr<Port>& port);
    void OnAccepted(const std::shared_ptr<Port>& port, const error_code& ec, tcp::socket socket);
    void Hand(tcp::socket socket, const tcp::endpoint& peer);

    asio::io_context& io;
    std::string protocol;
    Admit admit;
    Accepted accepted;
    std::vector<std::shared_ptr<Port>> ports;
    std::chrono::milliseconds retry = kAcceptRetry;
    std::uint64_t failedAccepts = 0;
    bool stopped = false;
};

namespace {

std::string LocalText(const tcp::acceptor& acceptor)
{
    error_code ec;
    const tcp::endpoint endpoint = acceptor.local_endpoint(ec);
    return ec ? std::string("a closed socket") : EndpointText(endpoint);
}

} // namespace

void Listener::State::Accept(const std::shared_ptr<Port>& port)
{
    port->acceptor.async_accept(port->peer, [self = shared_from_this(), port](const error_code& ec, tcp::socket socket) {
        self->OnAccepted(port, ec, std::move(socket));
    });
}

void Listener::State::OnAccepted(const std::shared_ptr<Port>& port, const error_code& ec, tcp::socket socket)
{
    if (stopped || ec == asio::error::operation_aborted)
        return;
    if (ec) {
        ++failedAccepts;
        if (port->failures++ == 0)
            Log(LogKind::Error, protocol + ": cannot accept a connection on " + LocalText(port->acceptor) + ": " +
                ec.message() + "; trying again every " + DurationText(retry));
        port->retry.expires_after(retry);
        port->retry.async_wait([self = shared_from_this(), port](const error_code& waited) {
            if (!waited && !self->stopped)
                self->Accept(port);
        });
        return;
    }
    if (port->failures != 0) {
        Log(LogKind::Info, protocol + ": accepting connections on " + LocalText(port->acceptor) + " again, after " +
            std::to_string(port->failures) + " failed tries");
        port->failures = 0;
    }
    Hand(std::move(socket), port->peer);
    if (!stopped)
        Accept(port);
}

void Listener::State::Hand(tcp::socket socket, const tcp::endpoint& peer)
{
    std::shared_ptr<void> token = admit ? admit(peer) : nullptr;
    if (!token || stopped)
        return; // the socket closes with its scope
    // Without Nagle's delay and with the keep-alive probe: both came with
    // the listening socket, as Linux copies a listener's options to the
    // connections it accepts (one system call less on each).
    accepted(std::move(socket), peer, std::move(token));
}

Listener::Listener(asio::io_context& io, std::string protocol, Admit admit, Accepted accepted)
    : m_state(std::make_shared<State>(io, std::move(protocol), std::move(admit), std::move(accepted)))
{
}

Listener::~Listener()
{
    Stop();
}

bool Listener::Listen(const tcp::endpoint& where, std::string* error, error_code* code)
{
    const auto fail = [&](const std::string& why, const error_code& ec) {
        // As given: EndpointText would write an IPv4 address in IPv6 form
        // as the IPv4 one, which is not what failed.
        const std::string name = where.address().is_v6()
                                     ? "[" + where.address().to_string() + "]:" + std::to_string(where.port())
                                     : EndpointText(where);
        if (error)
            *error = name + ": " + why;
        if (code)
            *code = ec;
        return false;
    };
    if (m_state->stopped)
        return fail("the server is closed", asio::error::operation_aborted);

    auto port = std::make_shared<Port>(m_state->io);
    tcp::acceptor& acceptor = port->acceptor;
    error_code ec;
    acceptor.open(where.protocol(), ec);
    if (!ec && where.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(true), ec);
    // A restart finds the port free again while connections of the last run
    // linger in TIME_WAIT; a port another program listens on stays refused.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.set_option(tcp::no_delay(true), ec);
    if (!ec)
        ec = WatchForDeadPeer(acceptor.native_handle());
    if (!ec)
        acceptor.bind(where, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return fail(ec.message(), ec);
    }
    LogVerbose(m_state->protocol + ": listening on " + LocalText(acceptor));
    m_state->ports.push_back(port);
    m_state->Accept(port);
    return true;
}

std::vector<tcp::endpoint> Listener::LocalEndpoints() const
{
    std::vector<tcp::endpoint> endpoints;
    for (const std::shared_ptr<Port>& port : m_state->ports) {
        error_code ec;
        const tcp::endpoint endpoint = port->acceptor.local_endpoint(ec);
        if (!ec)
            endpoints.push_back(endpoint);
    }
    return endpoints;
}

void Listener::Stop()
{
    State& state = *m_state;
    if (state.stopped)
        return;
    state.stopped = true;
    for (const std::shared_ptr<Port>& port : state.ports) {
        error_code ignored;
        port->acceptor.close(ignored);
        port->retry.cancel();
    }
    state.ports.clear();
}

bool Listener::Stopped() const { return m_state->stopped; }

void Listener::SetAcceptRetry(std::chrono::milliseconds retry) { m_state->retry = retry; }

std::uint64_t Listener::FailedAccepts() const { return m_state->failedAccepts; }

} // namespace server
