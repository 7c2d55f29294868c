/*
 * Holds both ends of a pipe, so that a test can stall a log writer or read what it wrote. ReadSome
 * is the one place that takes bytes out of the pipe; it appends them to m_all, which is never
 * trimmed. LineContaining moves m_scanned forward through that text, while Lines goes over it from
 * the start. For ReadToEnd to succeed, this process's own write end must be closed first, as the
 * pipe does not end while a writer remains.
 */
#include "tests/server/support/log_pipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace servertest {

using Clock = std::chrono::steady_clock;

LogPipe::LogPipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    m_read.Reset(ends[0]);
    m_write.Reset(ends[1]);
    // The smallest buffer: one page.
    ::fcntl(m_write.Get(), F_SETPIPE_SZ, 1);
}

std::string LogPipe::DeviceAndInode() const
{
    struct stat status {};
    if (::fstat(m_read.Get(), &status) != 0)
        return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

bool LogPipe::Fill()
{
    // The flags are kept to be put back at the end: non-blocking mode belongs to the open pipe end
    // and so also holds for copies of it in a child, whose next write is meant to wait.
    const int flags = ::fcntl(m_write.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(m_write.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    // Empty lines, so that what the writer adds after them is a line of
    // its own; big pieces first, then single bytes for the last room.
    const std::string newlines(512, '\n');
    bool full = false;
    // Writes this short go in whole or fail with EAGAIN. If a 4096-byte buffer already holds 10
    // bytes, seven pieces of 512 fit and single bytes fill the last 502.
    for (std::size_t size : {newlines.size(), std::size_t{1}}) {
        for (;;) {
            const ssize_t n = ::write(m_write.Get(), newlines.data(), size);
            if (n < 0) {
                // The single-byte pass runs last and decides the result: EAGAIN there means that
                // not one more byte fits.
                full = errno == EAGAIN;
                break;
            }
        }
    }
    ::fcntl(m_write.Get(), F_SETFL, flags);
    return full;
}

bool LogPipe::ReadSome(Clock::time_point deadline)
{
    if (m_ended)
        return false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watch{m_read.Get(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = ::read(m_read.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error counts as the end too, so later calls return at once.
        if (n <= 0) {
            m_ended = true;
            return false;
        }
        m_all.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
}

std::string LogPipe::LineContaining(std::string_view text, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::size_t end = 0;
        // Goes through lines already read before waiting for more. Each is looked at once,
        // matching or not, so a second call with the same text finds the next match; for "a\nb\n"
        // m_scanned goes from 0 to 2 to 4.
        while ((end = m_all.find('\n', m_scanned)) != std::string::npos) {
            const std::string line = m_all.substr(m_scanned, end - m_scanned);
            m_scanned = end + 1;
            if (line.find(text) != std::string::npos)
                return line;
        }
        if (!ReadSome(deadline))
            return "";
    }
}

bool LogPipe::ReadToEnd(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!m_ended) {
        // ReadSome returns false at the end as well as on a timeout; m_ended tells which it was.
        if (!ReadSome(deadline) && !m_ended)
            return false;
    }
    return true;
}

std::vector<std::string> LogPipe::Lines() const
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t end = 0;
    // Text after the last newline is an unfinished line and is left out.
    while ((end = m_all.find('\n', start)) != std::string::npos) {
        lines.push_back(m_all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace servertest
