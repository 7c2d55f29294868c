// One owner for a descriptor the backend opened: it closes it through the
// backend when it goes, on every path, so a failed step of an open leaves
// nothing open. FileDescriptor (file_descriptor.h) would close it with
// close(2) past the seam, where a test's backend hands out descriptors of
// its own.
#pragma once

#include <utility>

#include "platform/serial/serial_backend.h"

namespace serial {

class BackendDescriptor {
public:
    // Takes over fd; a negative fd holds nothing.
    BackendDescriptor(Backend& backend, int fd) noexcept : m_backend(backend), m_fd(fd < 0 ? -1 : fd) {}
    ~BackendDescriptor() { Close(); }
    BackendDescriptor(const BackendDescriptor&) = delete;
    BackendDescriptor& operator=(const BackendDescriptor&) = delete;

    int Get() const noexcept { return m_fd; }

    // Says that this open set the exclusive mode, which closing then clears
    // first: on a pseudo-terminal it outlives the descriptor.
    void SetExclusive() noexcept { m_exclusive = true; }

    // Gives the descriptor up, as it is, without closing it.
    int Release() noexcept
    {
        m_exclusive = false;
        return std::exchange(m_fd, -1);
    }

    // Clears the exclusive mode if this open set it, then closes; holds
    // nothing afterwards. What the backend reports is of no use to an open
    // that has failed already.
    void Close() noexcept
    {
        const bool exclusive = m_exclusive;
        const int fd = Release();
        if (fd < 0)
            return;
        if (exclusive)
            m_backend.SetExclusive(fd, false);
        m_backend.Close(fd);
    }

private:
    Backend& m_backend;
    int m_fd;
    bool m_exclusive = false;
};

} // namespace serial
