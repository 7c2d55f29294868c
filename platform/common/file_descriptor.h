// One owner for a file descriptor: it closes what it holds when it goes,
// on every path, and can be moved but not copied.
#pragma once

#include <unistd.h>

#include <utility>

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes over fd; -1 (or any negative value) holds nothing.
    explicit FileDescriptor(int fd) noexcept : m_fd(fd < 0 ? -1 : fd) {}
    ~FileDescriptor() { Reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // The descriptor, still owned here; -1 when none is held.
    int Get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    // Gives the descriptor up without closing it; holds nothing afterwards.
    int Release() noexcept { return std::exchange(m_fd, -1); }

    // Closes what is held and takes over fd. Linux frees the descriptor even
    // when close reports EINTR, so a close is never retried.
    void Reset(int fd = -1) noexcept
    {
        const int previous = std::exchange(m_fd, fd < 0 ? -1 : fd);
        if (previous >= 0)
            ::close(previous);
    }

private:
    int m_fd = -1;
};
