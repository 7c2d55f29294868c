// A pseudo-terminal pair for a test: the test holds the far end (master)
// and the port layer opens the terminal side through its path.
#pragma once

#include <string>
#include <termios.h>

#include "platform/common/file_descriptor.h"

namespace porttest {

class PseudoTerminal {
public:
    // Opens the pair and, to stand in for a device that stays plugged in,
    // holds a descriptor of the terminal side too, so the far end sees no
    // hang-up between two opens. Ok() tells whether all of it worked.
    PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Ok() const { return m_master && m_keepAlive; }
    int Master() const { return m_master.Get(); }
    const std::string& TerminalPath() const { return m_terminalPath; }
    // The test's own descriptor of the terminal side (for TIOCGEXCL, flock).
    int TerminalFd() const { return m_keepAlive.Get(); }

    // The terminal side's line settings, read and written through the far end.
    termios Settings() const;
    bool SetSettings(const termios& settings) const;

    // Writes all bytes to the line now; false if they did not all go.
    bool Send(const void* bytes, size_t count) const;
    // Reads what the port layer sent, waiting up to waitMs for the first byte.
    std::string Receive(size_t most, int waitMs = 200) const;

    // Closes the far end, as when the adapter is unplugged.
    void CloseMaster();

private:
    FileDescriptor m_master;
    FileDescriptor m_keepAlive;
    std::string m_terminalPath;
};

} // namespace porttest
