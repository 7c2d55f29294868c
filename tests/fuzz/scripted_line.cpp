/*
 * Plays a fuzz input back as a serial port held entirely in memory. The constructor turns the
 * input into an end behaviour, a write behaviour and a queue of chunks; Poll then announces what
 * the queue holds and Read takes it. Open starts a new Session, to which Read and Write append,
 * while the queue, the settings and the error count carry over from one open to the next. Misuse
 * by the caller ends the run through Check.
 */
#include "tests/fuzz/scripted_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fuzz {

namespace {

// Any number will do: no call with it reaches the system.
constexpr int kLineFd = 1000;

// What the line claims to be: the first USB serial adapter's device.
void DescribeDevice(struct stat* info)
{
    *info = {};
    info->st_mode = S_IFCHR | 0660;
    info->st_rdev = makedev(188, 0);
}

FILE* g_errorOutput = nullptr;

} // namespace

void KeepErrorOutput()
{
    // A second call keeps the first duplicate, which dates from before standard error may have
    // been silenced.
    if (!g_errorOutput) {
        const int fd = ::dup(STDERR_FILENO);
        g_errorOutput = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    }
}

void Fail(const std::string& what)
{
    std::fprintf(g_errorOutput ? g_errorOutput : stderr, "finding: %s\n", what.c_str());
    // abort does not flush stdio streams, so without this the message could be lost in the buffer.
    std::fflush(g_errorOutput ? g_errorOutput : stderr);
    std::abort();
}

ScriptedLine::ScriptedLine(const std::uint8_t* data, std::size_t size)
{
    if (size > 0) {
        // Two bits give 0 to 3, one for each End in declaration order, so reordering that enum
        // changes what an input means.
        m_end = static_cast<End>(data[0] & 0x03);
        const int writes = (data[0] >> 2) & 0x03;
        // A 3 counts as Whole too. First byte 0x16, for example, gives ReadError (2), Refused (1)
        // and line errors on.
        m_writes = writes == 1 ? Writes::Refused : writes == 2 ? Writes::InTwoParts : Writes::Whole;
        m_lineErrors = (data[0] & 0x10) != 0;
    }
    // After the first byte, 02 41 42 00 05 43 becomes the chunks {41 42}, {} and {43}: the last
    // asks for five bytes but one is left. at < size keeps size - at - 1 from wrapping.
    for (std::size_t at = 1; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at] & 0x07, size - at - 1);
        m_chunks.emplace_back(data + at + 1, data + at + 1 + length);
        at += 1 + length;
    }
    ::cfmakeraw(&m_settings);
    ::cfsetspeed(&m_settings, B9600);
}

void ScriptedLine::CheckAllClosed() const
{
    Check(!m_open, "a port is still open after the operation");
    for (const Session& session : m_sessions)
        Check(session.closed, "a port was never closed: " + session.path);
}

Session& ScriptedLine::Current()
{
    Check(m_open && !m_sessions.empty(), "a port call on a port that is not open");
    return m_sessions.back();
}

// Each Open returns the same number, so it is m_open that catches a use after close.
void ScriptedLine::CheckOwn(int fd, const char* call) const
{
    Check(fd == kLineFd, std::string(call) + " on a descriptor the line never gave out");
    Check(m_open, std::string(call) + " on a closed port");
}

int ScriptedLine::Refuse(serial::PortCall) { return 0; }

int ScriptedLine::Open(const char* path, int flags)
{
    Check(!m_open, "a second port opened while one is open");
    Check((flags & O_NONBLOCK) && (flags & O_NOCTTY) && (flags & O_CLOEXEC), "a port opened without "
          "O_NONBLOCK, O_NOCTTY and O_CLOEXEC");
    m_open = true;
    m_exclusive = false;
    m_firstWriteOfSession = true;
    m_sessions.push_back(Session{path, {}, {}, false, false});
    return kLineFd;
}

int ScriptedLine::Close(int fd)
{
    CheckOwn(fd, "close");
    Check(!m_exclusive, "a port closed in exclusive mode: the next unprivileged open would be refused");
    m_open = false;
    m_sessions.back().closed = true;
    return 0;
}

int ScriptedLine::Stat(const char*, struct stat* info)
{
    DescribeDevice(info);
    return 0;
}

int ScriptedLine::Fstat(int fd, struct stat* info)
{
    CheckOwn(fd, "fstat");
    DescribeDevice(info);
    return 0;
}

int ScriptedLine::Lstat(const char*, struct stat* info)
{
    DescribeDevice(info);
    return 0;
}

ssize_t ScriptedLine::ReadLink(const char*, char*, size_t)
{
    errno = EINVAL; // the entry is the device itself, no link
    return -1;
}

int ScriptedLine::GetExclusive(int fd, int* exclusive)
{
    CheckOwn(fd, "TIOCGEXCL");
    *exclusive = m_exclusive ? 1 : 0;
    return 0;
}

int ScriptedLine::ControllingTerminal(dev_t* device)
{
    *device = 0; // none, as for a program started from a desktop
    return 0;
}

int ScriptedLine::Flock(int fd, int)
{
    CheckOwn(fd, "flock");
    return 0;
}

int ScriptedLine::SetExclusive(int fd, bool exclusive)
{
    CheckOwn(fd, "TIOCEXCL");
    m_exclusive = exclusive;
    return 0;
}

// The script stays as it is: its chunks stand for replies still to come, not for bytes already
// queued.
int ScriptedLine::Flush(int fd, int)
{
    CheckOwn(fd, "tcflush");
    return 0;
}

int ScriptedLine::GetAttributes(int fd, struct termios* settings)
{
    CheckOwn(fd, "tcgetattr");
    *settings = m_settings;
    return 0;
}

int ScriptedLine::SetAttributes(int fd, const struct termios* settings)
{
    CheckOwn(fd, "tcsetattr");
    m_settings = *settings;
    return 0;
}

int ScriptedLine::Poll(struct pollfd* fds, nfds_t count, int)
{
    Check(count >= 1, "poll without the port");
    CheckOwn(fds[0].fd, "poll");
    if (fds[0].events & POLLOUT) {
        fds[0].revents = POLLOUT;
        return 1;
    }
    if (m_chunks.empty() && m_end == End::PollError) {
        errno = EIO;
        return -1;
    }
    // A line ending in ReadOfNothing or ReadError still reports POLLIN, since it is the following
    // Read that delivers the end.
    fds[0].revents = m_chunks.empty() && m_end == End::HangUp ? POLLHUP : POLLIN;
    return 1;
}

ssize_t ScriptedLine::Read(int fd, void* buffer, size_t count)
{
    CheckOwn(fd, "read");
    Check(count > 0, "a read of no bytes");
    if (m_chunks.empty()) {
        if (m_end == End::ReadOfNothing)
            return 0;
        errno = EIO;
        return -1;
    }
    std::vector<std::uint8_t>& chunk = m_chunks.front();
    // The wake is used up here, so the next call sees the following chunk; it does not raise
    // m_chunksHandedOut.
    if (chunk.empty()) {
        m_chunks.pop_front();
        errno = EAGAIN;
        return -1;
    }
    const std::size_t n = std::min(count, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    std::vector<std::uint8_t>& read = Current().read;
    read.insert(read.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    // Removed with its last byte, or the emptied chunk would pass for a wake. A chunk of five read
    // four at a time counts once, after the second read.
    if (chunk.empty()) {
        m_chunks.pop_front();
        ++m_chunksHandedOut;
    }
    return static_cast<ssize_t>(n);
}

ssize_t ScriptedLine::Write(int fd, const void* buffer, size_t count)
{
    CheckOwn(fd, "write");
    Check(count > 0, "a write of no bytes");
    Session& session = Current();
    if (m_writes == Writes::Refused) {
        session.writeRefused = true;
        errno = EIO;
        return -1;
    }
    std::size_t n = count;
    // Four bytes go as two and two, five as two and three. A single byte goes whole, as half of it
    // would be a write of nothing.
    if (m_writes == Writes::InTwoParts && m_firstWriteOfSession && count > 1)
        n = count / 2;
    m_firstWriteOfSession = false;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    session.written.insert(session.written.end(), bytes, bytes + n);
    return static_cast<ssize_t>(n);
}

int ScriptedLine::OutputQueued(int fd, int* bytes)
{
    CheckOwn(fd, "TIOCOUTQ");
    *bytes = 0; // what the line took has left at once
    return 0;
}

bool ScriptedLine::LineErrorCount(int fd, std::uint64_t* count)
{
    CheckOwn(fd, "TIOCGICOUNT");
    if (!m_lineErrors)
        return false;
    *count = m_chunksHandedOut;
    return true;
}

} // namespace fuzz
