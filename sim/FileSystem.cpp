/*
 * Wraps POSIX file calls so that failure comes back in the return value, as an empty optional or a
 * ready sentence.
 */
#include "sim/FileSystem.h"

#include <cerrno>
#include <system_error>

#include <limits.h>
#include <unistd.h>

namespace sim {

std::string ErrnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

std::optional<std::string> ReadLink(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink cuts a long target without saying so, so a full buffer counts as failure.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
        return std::nullopt;
    return std::string(target, static_cast<std::size_t>(n));
}

std::string MakeDirectories(const std::string& path)
{
    // Starting at 1 skips the root slash: "/a/b" makes "/a", then "/a/b" once find returns npos.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create the ports directory " + part + ": " + ErrnoText(errno);
        if (end == std::string::npos)
            break;
    }
    // EEXIST also covers a plain file, so only this stat proves a directory.
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        return "cannot use the ports directory " + path + ": " + ErrnoText(errno);
    if (!S_ISDIR(info.st_mode))
        return "the ports directory " + path + " is not a directory";
    return {};
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace sim
