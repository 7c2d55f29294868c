// The one seam between the port layer and the system.
//
// The production backend passes each call straight to the system; it is
// the only code that calls termios. A test derives from SystemBackend,
// overrides the calls it wants to refuse or alter, and installs it for the
// length of the test with ScopedBackend.
#pragma once

#include <cstdint>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

namespace serial {

// The port calls, as the backend's Refuse hook sees them.
enum class PortCall {
    CreateFile,
    SetupComm,
    GetCommState,
    SetCommState,
    GetCommTimeouts,
    SetCommTimeouts,
    WriteFile,
    ReadFile,
    CloseHandle,
};

class Backend {
public:
    virtual ~Backend() = default;

    // Consulted when a port call begins: a non-zero errno value makes the
    // call fail with that error before it does anything.
    virtual int Refuse(PortCall call) = 0;

    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Stat(const char* path, struct stat* info) = 0;
    virtual int Fstat(int fd, struct stat* info) = 0;
    // For the report of a failed open only: what the ports entry is, and
    // where it points.
    virtual int Lstat(const char* path, struct stat* info) = 0;
    virtual ssize_t ReadLink(const char* path, char* buffer, size_t size) = 0;
    virtual int Flock(int fd, int operation) = 0;
    // TIOCGEXCL; fails with ENOTTY on anything but a terminal.
    virtual int GetExclusive(int fd, int* exclusive) = 0;
    virtual int SetExclusive(int fd, bool exclusive) = 0; // TIOCEXCL / TIOCNXCL
    // The device number of this process's controlling terminal (tty_nr of
    // /proc/self/stat): 0 with none; -1 (errno set) when it cannot be told.
    virtual int ControllingTerminal(dev_t* device) = 0;
    virtual int Flush(int fd, int queues) = 0;            // tcflush
    virtual int GetAttributes(int fd, struct termios* settings) = 0;
    virtual int SetAttributes(int fd, const struct termios* settings) = 0;
    virtual int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) = 0;
    virtual ssize_t Read(int fd, void* buffer, size_t count) = 0;
    virtual ssize_t Write(int fd, const void* buffer, size_t count) = 0;
    // Bytes written but not yet sent by the driver (TIOCOUTQ).
    virtual int OutputQueued(int fd, int* bytes) = 0;
    // Sum of the frame, parity, overrun and break counters (TIOCGICOUNT).
    // False when the driver keeps no counters (pseudo-terminals).
    virtual bool LineErrorCount(int fd, std::uint64_t* count) = 0;
};

// Passes every call to the system; Refuse refuses nothing.
class SystemBackend : public Backend {
public:
    int Refuse(PortCall call) override;
    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Stat(const char* path, struct stat* info) override;
    int Fstat(int fd, struct stat* info) override;
    int Lstat(const char* path, struct stat* info) override;
    ssize_t ReadLink(const char* path, char* buffer, size_t size) override;
    int Flock(int fd, int operation) override;
    int GetExclusive(int fd, int* exclusive) override;
    int SetExclusive(int fd, bool exclusive) override;
    int ControllingTerminal(dev_t* device) override;
    int Flush(int fd, int queues) override;
    int GetAttributes(int fd, struct termios* settings) override;
    int SetAttributes(int fd, const struct termios* settings) override;
    int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) override;
    ssize_t Read(int fd, void* buffer, size_t count) override;
    ssize_t Write(int fd, const void* buffer, size_t count) override;
    int OutputQueued(int fd, int* bytes) override;
    bool LineErrorCount(int fd, std::uint64_t* count) override;
};

// The backend in use; the system backend unless one is installed.
Backend& CurrentBackend();

// Installs a backend (null: the system backend) and returns the previous one.
Backend* InstallBackend(Backend* backend);

// Installs a backend for the lifetime of this object.
class ScopedBackend {
public:
    explicit ScopedBackend(Backend& backend) : m_previous(InstallBackend(&backend)) {}
    ~ScopedBackend() { InstallBackend(m_previous); }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;

private:
    Backend* m_previous;
};

} // namespace serial
