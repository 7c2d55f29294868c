// One unit a port: while a unit runs it holds an flock on its lock file
// (.com<N>.lock beside its link). The lock goes with the process, so a
// unit that died without cleaning up leaves a file that the next unit
// simply locks again.
#pragma once

#include "platform/common/file_descriptor.h"

#include <string>

namespace sim {

class PortLock {
public:
    enum class Outcome {
        Taken,         // held until Release
        HeldByAnother, // a running unit holds it; Holder() may name it
        Failed,        // Error() says why
    };

    PortLock() = default;
    ~PortLock() { Release(); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Opens path (creating it with mode 0600, never through a symbolic
    // link) and locks it without waiting; on Taken it also writes our
    // process number into it. Unless Taken, nothing stays open and a lock
    // held before is kept as it was.
    Outcome Take(const std::string& path);

    // Removes the lock file while still locked, and only when the name is
    // still our file (a unit waiting on it sees it gone and retries), then
    // lets the lock go. Nothing happens when no lock is held.
    void Release();

    bool Held() const { return static_cast<bool>(m_fd); }
    // After HeldByAnother: " (process N)" when the lock file names the unit
    // that holds it, else empty.
    const std::string& Holder() const { return m_holder; }
    // After Failed: why.
    const std::string& Error() const { return m_error; }

private:
    FileDescriptor m_fd;
    std::string m_path;
    std::string m_holder;
    std::string m_error;
};

} // namespace sim
