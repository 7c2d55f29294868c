/*
 * Opens a terminal device in raw, non-blocking mode and moves bytes over it within deadlines.
 * Waiting is done in poll(), bounded by the time left or by a short slice, so a silent or full
 * line cannot hold a test for good. Read() and Exchange() both end in ReadTimed(), the one place
 * that reads the descriptor and notes a hang-up. A closed or unopened terminal has the descriptor
 * -1, on which the loops do not run.
 */
#include "tests/sim/terminal.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace simtest {

using Clock = std::chrono::steady_clock;

Terminal::Terminal(const std::string& path)
{
    m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = "open " + path + ": " + std::strerror(errno);
        return;
    }
    termios settings{};
    if (::tcgetattr(m_fd, &settings) != 0) {
        m_error = "tcgetattr " + path + ": " + std::strerror(errno);
        Close();
        return;
    }
    ::cfmakeraw(&settings);
    // With both at zero a read() does not wait for bytes; ReadTimed() does its waiting in poll()
    // instead.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(m_fd, TCSANOW, &settings) != 0 || ::tcflush(m_fd, TCIOFLUSH) != 0) {
        m_error = "configure " + path + ": " + std::strerror(errno);
        Close();
    }
}

Terminal::~Terminal()
{
    Close();
}

void Terminal::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool Terminal::Write(const Bytes& bytes)
{
    const auto deadline = Clock::now() + std::chrono::seconds{1};
    std::size_t sent = 0;
    // A partial write moves sent forward and the rest is offered again: of 4 bytes with 3 taken,
    // the next call offers 1.
    while (m_fd >= 0 && sent < bytes.size() && Clock::now() < deadline) {
        const ssize_t n = ::write(m_fd, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd out{m_fd, POLLOUT, 0};
            ::poll(&out, 1, 10);
        }
    }
    return sent == bytes.size();
}

std::vector<Terminal::Arrival> Terminal::ReadTimed(std::size_t count, std::chrono::milliseconds timeout)
{
    std::vector<Arrival> arrivals;
    const auto deadline = Clock::now() + timeout;
    while (m_fd >= 0 && arrivals.size() < count) {
        // Rounded up, so that a remaining 0.4 ms polls for 1 ms and does not count as time already
        // over.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd in{m_fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        std::uint8_t buffer[4096];
        const std::size_t want = std::min(sizeof buffer, count - arrivals.size());
        const ssize_t n = ::read(m_fd, buffer, want);
        const auto now = Clock::now();
        if (n > 0) {
            // Bytes taken by one read() share one time, so only bytes from separate reads can show
            // a gap.
            for (ssize_t i = 0; i < n; ++i)
                arrivals.push_back({buffer[i], now});
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        m_hungUp = true; // 0 bytes after poll said readable, or EIO
        break;
    }
    return arrivals;
}

Bytes Terminal::Read(std::size_t count, std::chrono::milliseconds timeout)
{
    Bytes bytes;
    for (const Arrival& arrival : ReadTimed(count, timeout))
        bytes.push_back(arrival.byte);
    return bytes;
}

Bytes Terminal::Exchange(const Bytes& frame, std::chrono::milliseconds timeout)
{
    if (!Write(frame))
        return {};
    return Read(4, timeout);
}

std::string LinkTarget(const std::string& path)
{
    char target[PATH_MAX];
    // readlink() adds no terminating null, so the length it returns bounds the string; a failure
    // gives an empty one.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

bool Exists(const std::string& path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace simtest
