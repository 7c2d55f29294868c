/*
 * Plays the device at the far end of a pseudo-terminal. The constructor opens the master, unlocks
 * and names the terminal side, and opens that side by its name last; a step that fails leaves a
 * descriptor empty, which Ok() reports. The settings, Send and Receive all go through the master,
 * so they are of use until CloseMaster.
 */
#include "tests/platform/serial/pseudo_terminal.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace porttest {

PseudoTerminal::PseudoTerminal()
{
    m_master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m_master)
        return;
    char name[PATH_MAX] = {};
    if (::grantpt(m_master.Get()) != 0 || ::unlockpt(m_master.Get()) != 0 ||
        ::ptsname_r(m_master.Get(), name, sizeof name) != 0) {
        CloseMaster();
        return;
    }
    m_terminalPath = name;
    m_keepAlive.Reset(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

termios PseudoTerminal::Settings() const
{
    termios settings{};
    ::tcgetattr(m_master.Get(), &settings);
    return settings;
}

bool PseudoTerminal::SetSettings(const termios& settings) const
{
    return ::tcsetattr(m_master.Get(), TCSANOW, &settings) == 0;
}

bool PseudoTerminal::Send(const void* bytes, size_t count) const
{
    const auto* next = static_cast<const unsigned char*>(bytes);
    // write() may take part of the bytes, so the loop goes on from where it stopped; a signal
    // before anything was written is no failure.
    while (count > 0) {
        const ssize_t n = ::write(m_master.Get(), next, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        next += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

std::string PseudoTerminal::Receive(size_t most, int waitMs) const
{
    std::string bytes;
    pollfd wait{m_master.Get(), POLLIN, 0};
    // The first byte may take waitMs, but after it a gap of 20 ms ends the reading. Receive(4, 50)
    // on a silent line thus gives "" after about 50 ms, and an answer shorter than asked for comes
    // back without the full wait.
    while (bytes.size() < most && ::poll(&wait, 1, bytes.empty() ? waitMs : 20) == 1 && (wait.revents & POLLIN)) {
        char chunk[4096];
        // Caps the read so that the result does not exceed most: for 5000 bytes, at most 4096 and
        // then the rest.
        const size_t want = most - bytes.size() < sizeof chunk ? most - bytes.size() : sizeof chunk;
        const ssize_t n = ::read(m_master.Get(), chunk, want);
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

void PseudoTerminal::CloseMaster()
{
    m_master.Reset();
}

} // namespace porttest
