/*
 * Wraps one connected stream socket in an owner that bounds its waits for data by a deadline. The
 * Connect functions make and own the descriptor. Send goes straight to the socket, while the read
 * methods first look in m_buffer and call Fill for more bytes when it holds too little. Bytes
 * beyond what a read returns stay in m_buffer for the next one, so line, answer and until-closed
 * reads can be mixed on one connection. Fill returns false both for a timeout and for a finished
 * stream, and m_peerClosed tells the two apart.
 */
#include "tests/server/support/line_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "server/rigctl/RigctlAnswerEnd.h"

namespace servertest {

namespace {

int MillisecondsLeft(Clock::time_point deadline)
{
    // Rounds up, so that 0.4 ms left polls for 1 ms instead of spinning with a zero timeout; a
    // deadline already past gives 0, which makes poll check once without waiting.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

std::string WithoutLineEnd(std::string line)
{
    // Takes off at most one "\n" and then at most one "\r", so "a\r\n" gives "a" and "a\r\r\n"
    // gives "a\r".
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

LineSocket::~LineSocket()
{
    Close();
}

// Leaves -1 in the source, so that its destructor does not close the descriptor now owned here.
LineSocket::LineSocket(LineSocket&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_peerClosed(other.m_peerClosed), m_buffer(std::move(other.m_buffer))
{
}

LineSocket& LineSocket::operator=(LineSocket&& other) noexcept
{
    // Without this check a move onto itself would close the descriptor it is meant to keep.
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        m_peerClosed = other.m_peerClosed;
        m_buffer = std::move(other.m_buffer);
    }
    return *this;
}

std::optional<LineSocket> LineSocket::Connect(const boost::asio::ip::tcp::endpoint& server, int receiveBuffer)
{
    // Owned from here on, so that each early return below closes it.
    LineSocket socket(::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.m_fd < 0)
        return std::nullopt;
    // Set before connecting because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(socket.m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int result;
    do
        result = ::connect(socket.m_fd, server.data(), static_cast<socklen_t>(server.size()));
    while (result != 0 && errno == EINTR);
    if (result != 0)
        return std::nullopt;
    return socket;
}

std::optional<LineSocket> LineSocket::Connect(std::uint16_t port)
{
    return Connect({boost::asio::ip::address_v4::loopback(), port});
}

std::optional<LineSocket> LineSocket::ConnectLocal(const std::string& path, int receiveBuffer)
{
    sockaddr_un address{};
    // A path that fills sun_path leaves no room for the ending null, so it is refused rather than
    // cut; the zeroed address supplies that null for shorter ones.
    if (path.size() >= sizeof address.sun_path)
        return std::nullopt;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    LineSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.m_fd < 0)
        return std::nullopt;
    if (receiveBuffer > 0)
        ::setsockopt(socket.m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int result;
    do
        result = ::connect(socket.m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        return std::nullopt;
    return socket;
}

bool LineSocket::Send(std::string_view bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        // Each round sends what the socket takes and drops it from the front of the view; a false
        // result can therefore follow a partial send.
        pollfd p{m_fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // MSG_DONTWAIT keeps a large send from blocking past the deadline once the buffer is full,
        // and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
        // the test process.
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::size_t LineSocket::SendWithoutWaiting(std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // A full buffer and a broken connection both end the loop here; the caller sees just the
        // count.
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

bool LineSocket::Fill(Clock::time_point deadline)
{
    if (m_fd < 0 || m_peerClosed)
        return false;
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[8192];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the stream and a negative value an error such as a reset; either way
        // later calls return false at once.
        if (n <= 0) {
            m_peerClosed = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string> LineSocket::ReadLine(Clock::time_point deadline)
{
    for (;;) {
        // Searches what is already buffered before waiting: with "a\nb" it returns "a\n" and keeps
        // "b" for later. An unfinished line at the end of the stream also stays in the buffer.
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end + 1);
            m_buffer.erase(0, end + 1);
            return line;
        }
        if (!Fill(deadline))
            return std::nullopt;
    }
}

std::optional<std::string> LineSocket::ReadAnswer(const server::rigctl::Request& request, Clock::time_point deadline)
{
    for (;;) {
        // AnswerEnd is asked again after each Fill, until the buffer holds enough for it to give
        // an offset; bytes from that offset on belong to the next read.
        if (const std::optional<std::size_t> end = server::rigctl::AnswerEnd(request, m_buffer)) {
            std::string answer = m_buffer.substr(0, *end);
            m_buffer.erase(0, *end);
            return answer;
        }
        if (!Fill(deadline))
            return std::nullopt;
    }
}

std::optional<std::string> LineSocket::ReadUntilClosed(Clock::time_point deadline)
{
    while (Fill(deadline)) {
    }
    // On a timeout the bytes read so far stay in m_buffer, so a later call can still return them.
    if (!m_peerClosed)
        return std::nullopt;
    return std::exchange(m_buffer, {});
}

void LineSocket::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Marks the socket closed, which makes a second Close, or the destructor after it, do nothing.
    m_fd = -1;
}

void LineSocket::Reset()
{
    if (m_fd < 0)
        return;
    // Lingering switched on with a time of zero makes close drop unsent data and send a TCP reset
    // instead of a FIN.
    const linger abort{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
}

void LineSocket::ShutdownSending()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_WR);
}

int LineSocket::LocalPort() const
{
    // Large enough for an IPv4 or an IPv6 address; the family that getsockname fills in decides
    // how it is read.
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

} // namespace servertest
