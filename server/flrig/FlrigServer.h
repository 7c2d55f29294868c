// The flrig front end: flrig's XML-RPC server (HTTP/1.1 over TCP, flrig's
// port 12345 by default) for Hamlib's FLRig backend (rigctl -m 4, WSJT-X)
// and fldigi's flrig client. It accepts on any number of addresses
// (Listener), asks the gate about each peer, and runs each admitted
// connection as a FlrigConnection on the one event thread, independent of
// the others: a client that stalls delays no other.
//
// Clients are named to the station as protocol "flrig" and address
// "127.0.0.1:50312" or "[::1]:50312".
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/net/ConnectionGate.h"
#include "server/net/Listener.h"
#include "server/station/Station.h"

namespace server {

class FlrigConnection;

class FlrigServer {
public:
    // Returns an opaque token kept for the connection's life, or empty to
    // refuse it (the gate logs why).
    using Admit = Listener::Admit;

    // How long a begun request may take to arrive whole, and a response to
    // be taken, before the connection is closed.
    static constexpr std::chrono::milliseconds kStallTimeout{10000};

    FlrigServer(boost::asio::io_context& io, Station& station, Admit admit);
    ~FlrigServer(); // closes
    FlrigServer(const FlrigServer&) = delete;
    FlrigServer& operator=(const FlrigServer&) = delete;

    // Listens on one more address. On failure returns false and says why
    // in *error, naming the address ("127.0.0.1:12345: Address already in
    // use").
    // *code, when given, as for Listener::Listen.
    bool Listen(const boost::asio::ip::tcp::endpoint& where, std::string* error,
                boost::system::error_code* code = nullptr);
    // Where it listens, with the ports the system chose for port 0.
    std::vector<boost::asio::ip::tcp::endpoint> LocalEndpoints() const;
    // Stops listening and ends every connection; the station hears
    // ClientGone for each before Close returns.
    void Close();

    // The connections open now, for the gate to close one to make room
    // (ended abruptly, as at Close).
    std::vector<OpenConnection> Connections() const;

    // Its listener, for tests (the back-off, the failed accepts).
    Listener& Listening() { return m_listener; }

    // For connections accepted from now on.
    void SetStallTimeout(std::chrono::milliseconds timeout);

private:
    void Admitted(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                  std::shared_ptr<void> token);

    Station& m_station;
    struct Open {
        std::weak_ptr<FlrigConnection> connection;
        Client client;
    };
    std::vector<Open> m_connections;
    std::chrono::milliseconds m_stallTimeout = kStallTimeout;
    Listener m_listener;
};

} // namespace server
