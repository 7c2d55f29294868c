#include "platform/serial/serial_backend.h"

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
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

int SystemBackend::Fstat(int fd, struct stat* info) { return ::fstat(fd, info); }

int SystemBackend::Lstat(const char* path, struct stat* info) { return ::lstat(path, info); }

ssize_t SystemBackend::ReadLink(const char* path, char* buffer, size_t size)
{
    return ::readlink(path, buffer, size);
}

int SystemBackend::Flock(int fd, int operation) { return ::flock(fd, operation); }

int SystemBackend::GetExclusive(int fd, int* exclusive) { return ::ioctl(fd, TIOCGEXCL, exclusive); }

int SystemBackend::SetExclusive(int fd, bool exclusive)
{
    return ::ioctl(fd, exclusive ? TIOCEXCL : TIOCNXCL);
}

int SystemBackend::ControllingTerminal(dev_t* device)
{
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[1024];
    ssize_t length = -1;
    do {
        length = ::read(fd, text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (length <= 0) {
        errno = length < 0 ? error : EIO;
        return -1;
    }
    text[length] = '\0';
    // The command name in parentheses may hold spaces and parentheses of
    // its own; the fields after the last ')' are plain numbers: state,
    // ppid, pgrp, session, tty_nr.
    const char* fields = std::strrchr(text, ')');
    char state = 0;
    long parent = 0, group = 0, session = 0;
    unsigned long terminal = 0;
    if (!fields || std::sscanf(fields + 1, " %c %ld %ld %ld %lu", &state, &parent, &group, &session, &terminal) != 5) {
        errno = EIO;
        return -1;
    }
    // The kernel's encoding: minor bits 0-7 and 20-31, major bits 8-19.
    *device = terminal == 0 ? 0 : makedev((terminal >> 8) & 0xfff, (terminal & 0xff) | ((terminal >> 12) & 0xfff00));
    return 0;
}

int SystemBackend::Flush(int fd, int queues) { return ::tcflush(fd, queues); }

int SystemBackend::GetAttributes(int fd, struct termios* settings) { return ::tcgetattr(fd, settings); }

// The C library's tcsetattr reads the settings back around the change (three
// calls where one would do), and the port layer changes them twice a cycle
// and makes its own read-back: on the systems whose kernel record is a
// prefix of the C library's (the generic layout), TCSETS is made directly.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__) || defined(__riscv)
namespace {

// The kernel's struct termios of the generic layout.
constexpr int kKernelControlCharacters = 19;
struct KernelTermios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[kKernelControlCharacters];
};
static_assert(offsetof(KernelTermios, c_line) == offsetof(termios, c_line));
static_assert(offsetof(KernelTermios, c_cc) == offsetof(termios, c_cc));
static_assert(kKernelControlCharacters <= NCCS);

} // namespace

int SystemBackend::SetAttributes(int fd, const struct termios* settings)
{
    // Bit 31 of c_iflag is the C library's own mark for an input speed of
    // 0 ("as the output"); the kernel knows no such bit.
    constexpr tcflag_t kLibraryInputSpeedZero = 020000000000;
    KernelTermios kernel{};
    kernel.c_iflag = settings->c_iflag & ~kLibraryInputSpeedZero;
    kernel.c_oflag = settings->c_oflag;
    kernel.c_cflag = settings->c_cflag; // the speed is in CBAUD, where cfsetspeed puts it
    kernel.c_lflag = settings->c_lflag;
    kernel.c_line = settings->c_line;
    std::memcpy(kernel.c_cc, settings->c_cc, sizeof kernel.c_cc);
    return ::ioctl(fd, TCSETS, &kernel);
}
#else
int SystemBackend::SetAttributes(int fd, const struct termios* settings)
{
    return ::tcsetattr(fd, TCSANOW, settings);
}
#endif

int SystemBackend::Poll(struct pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

ssize_t SystemBackend::Read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }

ssize_t SystemBackend::Write(int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }

int SystemBackend::OutputQueued(int fd, int* bytes) { return ::ioctl(fd, TIOCOUTQ, bytes); }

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
    Backend* previous = Installed().exchange(backend, std::memory_order_acq_rel);
    return previous ? previous : &TheSystemBackend();
}

} // namespace serial
