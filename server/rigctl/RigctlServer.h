// The rigctld-protocol front end ("NET rigctl", TCP, port 4532 by
// default): listens on one or more addresses, admits each connection
// through the gate, and gives each admitted one a session (RigctlSession)
// that talks to the station.
//
// Everything runs on the io_context's thread: the server's calls, the
// sessions, and the station's Handle and ClientGone. Nothing blocks: a
// client that stops reading holds up only its own session.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/rigctl/RigctlSession.h"
#include "server/station/Station.h"

namespace server {

class RigctlServer {
public:
    // Called for each connection with the peer's address: a token kept for
    // the connection's life (let go when it ends), or empty to refuse it;
    // a refused connection is closed at once (the gate logs why) and never
    // reaches the station. An empty Admit refuses every connection.
    using Admit = std::function<std::shared_ptr<void>(const boost::asio::ip::tcp::endpoint& peer)>;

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
    bool Listen(const boost::asio::ip::tcp::endpoint& where, std::string* error);

    // The addresses listened on, with the ports bound.
    std::vector<boost::asio::ip::tcp::endpoint> LocalEndpoints() const;

    // The connections open now.
    std::size_t SessionCount() const { return m_sessions.size(); }

    // Stops accepting, closes the listening sockets and ends every session
    // (each reported to the station as gone, orderly: the server ended it,
    // not a fault). Safe to call twice.
    void Close();

private:
    struct Listener;

    void Accept(const std::shared_ptr<Listener>& listener);
    void Admitted(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& m_io;
    Station& m_station;
    Admit m_admit;
    RigctlSession::Timing m_timing;
    std::vector<std::shared_ptr<Listener>> m_listeners;
    std::map<std::uint64_t, std::shared_ptr<RigctlSession>> m_sessions;
    bool m_closed = false;
    // Pending handlers hold a weak copy; once the server is gone they find
    // it expired and touch nothing.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace server
