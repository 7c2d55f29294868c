#include "sim/PortLock.h"

#include "sim/FileSystem.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

// A unit that stops removes its lock file; a newcomer that opened the file
// just before finds its lock on a name that is gone and tries again.
constexpr int kLockAttempts = 8;

// " (process N)" when the lock file names the unit that holds it, else
// empty. The number is shown only when it is one.
std::string LockHolder(int fd)
{
    char text[24];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return {};
    std::size_t digits = 0;
    while (digits < static_cast<std::size_t>(n) && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 10 || (digits < static_cast<std::size_t>(n) && text[digits] != '\n'))
        return {};
    return " (process " + std::string(text, digits) + ")";
}

} // namespace

PortLock::Outcome PortLock::Take(const std::string& path)
{
    m_holder.clear();
    m_error.clear();
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // O_NONBLOCK: a FIFO planted under the name must not hang the open.
        FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fd) {
            m_error = "cannot open the lock file " + path + ": " + ErrnoText(errno);
            return Outcome::Failed;
        }
        struct stat held{};
        if (::fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            m_error = path + " is not a regular file; it is left as it is";
            return Outcome::Failed;
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                m_holder = LockHolder(fd.Get());
                return Outcome::HeldByAnother;
            }
            m_error = "cannot lock " + path + ": " + ErrnoText(error);
            return Outcome::Failed;
        }
        struct stat named{};
        if (::lstat(path.c_str(), &named) == 0 && SameFile(named, held)) {
            // Only for the message a refused unit prints.
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd.Get(), 0) != 0 || ::pwrite(fd.Get(), pid.data(), pid.size(), 0) < 0) {
                // The lock alone decides; a holder without a number is fine.
            }
            Release();
            m_fd = std::move(fd);
            m_path = path;
            return Outcome::Taken;
        }
    }
    m_error = "cannot lock " + path + ": it is replaced again and again";
    return Outcome::Failed;
}

void PortLock::Release()
{
    if (!m_fd)
        return;
    struct stat held{}, named{};
    if (::fstat(m_fd.Get(), &held) == 0 && ::lstat(m_path.c_str(), &named) == 0 && SameFile(held, named))
        ::unlink(m_path.c_str());
    m_fd.Reset();
}

} // namespace sim
