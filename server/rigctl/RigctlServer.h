// The rigctld-protocol front end ("NET rigctl", TCP, port 4532 by
// default): listens on one or more addresses (Listener), admits each
// connection through the gate, and gives each admitted one a session (RigctlSession)
// that talks to the station.
//
// Everything runs on the io_context's thread: the server's calls, the
// sessions, and the station's Handle and ClientGone. Nothing blocks: a
// client that stops reading holds up only its own session.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/net/ConnectionGate.h"
#include "server/net/Listener.h"
#include "server/rigctl/RigctlSession.h"
#include "server/station/Station.h"

namespace server {

class RigctlServer {
public:
    // Called for each connection with the peer's address: a token kept for
    // the connection's life (let go when it ends), or empty to refuse it;
    // a refused connection is closed at once (the gate logs why) and never
    // reaches the station. An empty Admit refuses every connection.
    using Admit = Listener::Admit;

    // timing: each session's answer deadline and write stall.
    RigctlServer(boost::asio::io_context& io, Station& station, Admit admit, RigctlSession::Timing timing = {});
    ~RigctlServer(); // Close()
    RigctlServer(const RigctlServer&) = delete;
    RigctlServer& operator=(const RigctlServer&) = delete;

    // Binds and listens on the address (port 0: one the kernel picks) and
    // starts accepting. Each call adds an address; an IPv6 address takes
    // IPv6 only, so "::" and "0.0.0.0" can both be had. False with *error
    // naming the address and the reason ("127.0.0.1:4532: Address already
    // in use") when it cannot; nothing is then left open. False as well
    // after Close.
    // *code, when given, as for Listener::Listen.
    bool Listen(const boost::asio::ip::tcp::endpoint& where, std::string* error,
                boost::system::error_code* code = nullptr);

    // The addresses listened on, with the ports bound.
    std::vector<boost::asio::ip::tcp::endpoint> LocalEndpoints() const;

    // The connections open now.
    std::size_t SessionCount() const { return m_sessions.size(); }
    // The same, for the gate to close one to make room (ended orderly, as
    // at shutdown).
    std::vector<OpenConnection> Connections() const;

    // Its listener, for tests (the back-off, the failed accepts).
    Listener& Listening() { return m_listener; }

    // Stops accepting, closes the listening sockets and ends every session
    // (each reported to the station as gone, orderly: the server ended it,
    // not a fault). Safe to call twice.
    void Close();

private:
    void Admitted(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                  std::shared_ptr<void> admission);

    Station& m_station;
    RigctlSession::Timing m_timing;
    std::map<std::uint64_t, std::shared_ptr<RigctlSession>> m_sessions;
    Listener m_listener;
    // Pending handlers hold a weak copy; once the server is gone they find
    // it expired and touch nothing.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace server
