/*
 * Forwards the port layer's calls to the operating system and holds the process-wide choice of
 * backend. SystemBackend's methods mostly pass their arguments and results straight through,
 * leaving errno as the system call set it. CurrentBackend picks the installed backend, or the
 * system one when the slot is null.
 */
#include "platform/serial_backend.h"

#include <atomic>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace serial {

namespace {

SystemBackend& TheSystemBackend()
{
    static SystemBackend backend;
    return backend;
}

std::atomic<Backend*>& Installed()
{
    static std::atomic<Backend*> backend{nullptr};
    return backend;
}

} // namespace

int SystemBackend::Refuse(PortCall) { return 0; }

int SystemBackend::Open(const char* path, int flags) { return ::open(path, flags); }

int SystemBackend::Close(int fd) { return ::close(fd); }

int SystemBackend::Stat(const char* path, struct stat* info) { return ::stat(path, info); }

int SystemBackend::Isatty(int fd) { return ::isatty(fd); }

int SystemBackend::Flock(int fd, int operation) { return ::flock(fd, operation); }

int SystemBackend::SetExclusive(int fd, bool exclusive)
{
    return ::ioctl(fd, exclusive ? TIOCEXCL : TIOCNXCL);
}

int SystemBackend::Flush(int fd, int queues) { return ::tcflush(fd, queues); }

int SystemBackend::GetAttributes(int fd, struct termios* settings) { return ::tcgetattr(fd, settings); }

int SystemBackend::SetAttributes(int fd, const struct termios* settings)
{
    // TCSANOW applies the settings at once, without waiting for queued output to be sent.
    return ::tcsetattr(fd, TCSANOW, settings);
}

int SystemBackend::Poll(struct pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

ssize_t SystemBackend::Read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }

ssize_t SystemBackend::Write(int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }

// Adds framing, parity, overrun and break counts. Each int goes through unsigned, so a counter
// that has passed INT_MAX adds 2147483648 rather than a negative number, and the first is widened
// to 64 bits so that the sum does not wrap. On failure *count is untouched.
bool SystemBackend::LineErrorCount(int fd, std::uint64_t* count)
{
    serial_icounter_struct counters{};
    if (::ioctl(fd, TIOCGICOUNT, &counters) != 0)
        return false;
    *count = static_cast<std::uint64_t>(static_cast<unsigned>(counters.frame)) +
             static_cast<unsigned>(counters.parity) + static_cast<unsigned>(counters.overrun) +
             static_cast<unsigned>(counters.brk);
    return true;
}

Backend& CurrentBackend()
{
    Backend* backend = Installed().load(std::memory_order_acquire);
    return backend ? *backend : TheSystemBackend();
}

Backend* InstallBackend(Backend* backend)
{
    // Null selects the system backend again. The result is never null, so a caller can pass it
    // back later to restore what was there.
    Backend* previous = Installed().exchange(backend, std::memory_order_acq_rel);
    return previous ? previous : &TheSystemBackend();
}

} // namespace serial
