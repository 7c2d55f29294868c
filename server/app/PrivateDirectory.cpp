/*
 * Makes or opens a directory and checks it through one descriptor. mkdir comes first, then open,
 * and fstat reads owner and mode from the very descriptor that is returned, so the checks and the
 * caller's later use concern the same directory even if the path is replaced in between. A failed
 * step returns an empty descriptor.
 */
#include "server/app/PrivateDirectory.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace server {

namespace {

std::string Reason(int error)
{
    return std::system_category().message(error);
}

} // namespace

FileDescriptor OpenPrivateDirectory(const std::string& directory, std::string* why)
{
    const auto fail = [why](std::string reason) {
        if (why)
            *why = std::move(reason);
        return FileDescriptor();
    };
    // EEXIST is no failure here: a directory already there keeps its mode and is judged by the
    // checks below.
    if (::mkdir(directory.c_str(), S_IRWXU) == 0) {
        // The mode asked of mkdir passed through the umask.
        if (::chmod(directory.c_str(), S_IRWXU) != 0)
            return fail("cannot set the mode of " + directory + ": " + Reason(errno));
    } else if (errno != EEXIST) {
        return fail("cannot create " + directory + ": " + Reason(errno));
    }
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        return fail(directory + (errno == ELOOP || errno == ENOTDIR ? " is a symbolic link or no directory"
                                                                    : ": " + Reason(errno)));
    struct stat status {};
    if (::fstat(folder.Get(), &status) != 0)
        return fail(directory + ": " + Reason(errno));
    if (status.st_uid != ::geteuid())
        return fail(directory + " belongs to another user");
    char mode[8];
    // The set-user, set-group and sticky bits are shown as well: four octal digits and the closing
    // zero fit in the 8 bytes.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(directory + " is open to group or others (mode " + mode + ")");
    if ((status.st_mode & S_IRWXU) != S_IRWXU)
        return fail(directory + " is closed to its owner (mode " + mode + ")");
    return folder;
}

} // namespace server
