// Listens for one front end (rigctl, flrig) on any number of addresses,
// asks about each peer (the gate), and hands each admitted connection to
// the front end, which runs its session.
//
// An accepted socket reaches the front end with TCP_NODELAY set and the
// keep-alive probe of WatchForDeadPeer, which it inherits from the
// listening socket. When accepting fails (out of descriptors, most often),
// the listener tries again every kAcceptRetry; the first failure of such
// an outage is logged once, and so is the first accept that works again.
//
// Everything runs on the io_context's thread: Listen, Stop and both
// callbacks. Nothing is called back after Stop or once the listener is
// gone.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace server {

class Listener {
public:
    // A token kept for the connection's life, or empty to refuse it; a
    // refused connection is closed at once (the gate says why).
    using Admit = std::function<std::shared_ptr<void>(const boost::asio::ip::tcp::endpoint& peer)>;
    // An admitted connection, its peer and its token.
    using Accepted = std::function<void(boost::asio::ip::tcp::socket socket,
                                        const boost::asio::ip::tcp::endpoint& peer, std::shared_ptr<void> token)>;

    static constexpr std::chrono::milliseconds kAcceptRetry{100};

    // protocol names the front end in the log ("rigctl", "flrig"). An
    // empty admit refuses every connection.
    Listener(boost::asio::io_context& io, std::string protocol, Admit admit, Accepted accepted);
    ~Listener(); // Stop()
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens on the address (port 0: one the kernel picks) and
    // starts accepting. Each call adds an address; an IPv6 address takes
    // IPv6 only, so "::" and "0.0.0.0" can both be had. False with *error
    // naming the address and the reason ("127.0.0.1:4532: Address already
    // in use") when it cannot, and *code (when given) the system's error,
    // so that a caller can tell a port another program has from an
    // address the machine does not have (yet); nothing is then left open.
    // False as well after Stop, with *code operation_aborted.
    bool Listen(const boost::asio::ip::tcp::endpoint& where, std::string* error,
                boost::system::error_code* code = nullptr);

    // The addresses listened on, with the ports bound; none after Stop.
    std::vector<boost::asio::ip::tcp::endpoint> LocalEndpoints() const;

    // Stops accepting and closes the listening sockets; connections
    // already handed over are the front end's. Safe to call twice.
    void Stop();
    bool Stopped() const;

    // How long a failed accept waits before the next try (tests shorten it).
    void SetAcceptRetry(std::chrono::milliseconds retry);
    // Accepts that failed, for tests.
    std::uint64_t FailedAccepts() const;

private:
    struct State;
    struct Port;
    std::shared_ptr<State> m_state;
};

} // namespace server
