// LineSocket: one TCP connection on the loopback, written in bytes and read
// line by line, for tests that play a rigctld client or server. Every read
// has a deadline, so that a peer gone silent fails the test instead of
// hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace servertest {

using Clock = std::chrono::steady_clock;

class LineSocket {
public:
    // Takes over a connected socket.
    explicit LineSocket(int fd) : m_fd(fd) {}
    ~LineSocket();
    LineSocket(LineSocket&& other) noexcept;
    LineSocket& operator=(LineSocket&& other) noexcept;
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;

    // One attempt to connect to 127.0.0.1:port; none when it was refused.
    static std::optional<LineSocket> Connect(std::uint16_t port);

    // All the bytes, or false.
    bool Write(std::string_view bytes);

    // The next line, without its "\n" and a "\r" before it; none when the
    // peer closed first or the deadline passed.
    std::optional<std::string> ReadLine(Clock::time_point deadline);

    // Whether the peer has closed its side (seen by a read).
    bool PeerClosed() const { return m_peerClosed; }

    // Reads and drops what comes until the peer closes; false when it has
    // not closed by the deadline.
    bool WaitForClose(Clock::time_point deadline);

private:
    // Reads what has come by the deadline into the buffer; false when the
    // peer closed or nothing came.
    bool Fill(Clock::time_point deadline);

    int m_fd = -1;
    std::string m_buffer;
    bool m_peerClosed = false;
};

} // namespace servertest
