// LineSocket: one TCP connection (or one of a Unix socket), written in bytes and read line by line,
// for tests that play a client of a front end or of rigctld, or the server
// to a real client (a connection ListeningSocket accepted). Every call has
// a deadline, so that a peer gone silent fails the test instead of hanging
// it. What is read comes as it was sent, line ends included.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/rigctl/Rigctl.h"

namespace servertest {

using Clock = std::chrono::steady_clock;

// Generous: a busy machine is slow, not this slow.
inline constexpr std::chrono::seconds kPatience{10};

// The line without its "\n" and a "\r" before it.
std::string WithoutLineEnd(std::string line);

class LineSocket {
public:
    // Takes over a connected socket.
    explicit LineSocket(int fd) : m_fd(fd) {}
    ~LineSocket(); // Close()
    LineSocket(LineSocket&& other) noexcept;
    LineSocket& operator=(LineSocket&& other) noexcept;
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;

    // One attempt to connect; with receiveBuffer > 0 the socket's receive
    // buffer is set that small first (a client that reads slowly fills it
    // soon). None when it failed.
    static std::optional<LineSocket> Connect(const boost::asio::ip::tcp::endpoint& server, int receiveBuffer = 0);
    // The same to 127.0.0.1:port.
    static std::optional<LineSocket> Connect(std::uint16_t port);
    // The same to a Unix stream socket (the control socket).
    static std::optional<LineSocket> ConnectLocal(const std::string& path, int receiveBuffer = 0);

    // Sends all of it; false when the connection failed or the deadline came.
    bool Send(std::string_view bytes, Clock::time_point deadline = Clock::now() + kPatience);
    // Sends what goes without waiting; returns how much that was.
    std::size_t SendWithoutWaiting(std::string_view bytes);

    // The next line with its "\n"; none at the deadline or at the end of
    // the stream.
    std::optional<std::string> ReadLine(Clock::time_point deadline = Clock::now() + kPatience);
    // The next answer to the request, read to its end by its shape.
    std::optional<std::string> ReadAnswer(const server::rigctl::Request& request,
                                          Clock::time_point deadline = Clock::now() + kPatience);
    // Everything until the peer closes; none when it did not by the
    // deadline.
    std::optional<std::string> ReadUntilClosed(Clock::time_point deadline = Clock::now() + kPatience);
    // Whether a read has seen the peer close its side (or reset).
    bool PeerClosed() const { return m_peerClosed; }

    // Ends the connection with a FIN, or with a reset; or says that
    // nothing more will be sent, and goes on reading.
    void Close();
    void Reset();
    void ShutdownSending();

    // The port this end is bound to; -1 when closed.
    int LocalPort() const;

private:
    // Reads more into m_buffer; false at the deadline or the end of stream.
    bool Fill(Clock::time_point deadline);

    int m_fd = -1;
    bool m_peerClosed = false;
    std::string m_buffer;
};

} // namespace servertest
