/*
 * Works on the file system entries that name serial devices: it creates directories, swaps
 * symbolic links into place, searches a directory for a device's name and words the advice for a
 * refused open. The functions that change something return an empty string for success and a
 * reason otherwise, while an empty result from the two lookups means that nothing was found.
 * Lookups follow links and go by the device number, so the name that led to a device does not
 * matter.
 */
#include "platform/serial/port_entry.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/serial/sysfs.h"

namespace serial {

namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

std::string GroupName(gid_t group)
{
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, and 16384 bytes serve then. If the entry does not
    // fit, the call fails and the group's number is shown instead of its name.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name)
        return found->gr_name;
    return std::to_string(group);
}

} // namespace

std::string MakeDirectories(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "not an absolute path: " + path;
    // Each slash ends one prefix, parents first: /a/b gives /a, then the whole path once find
    // returns npos.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        // A prefix ending in a slash comes from a doubled or trailing slash and names nothing new.
        // EEXIST passes even when a file stands there; the stat after the loop catches that for
        // the full path.
        if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create " + part + ": " + ErrnoText(errno);
        if (end == std::string::npos)
            break;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "cannot use " + path + ": " + ErrnoText(errno);
    if (!S_ISDIR(info.st_mode))
        return path + " is not a directory";
    return {};
}

std::string PlaceLink(const std::string& entry, const std::string& target)
{
    const fs::path path(entry);
    // The process id keeps two writers apart; a name left behind by an
    // earlier process of the same id is passed over for the next.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(attempt);
        const std::string fresh = (path.parent_path() / ("." + path.filename().string() + ".new-" + suffix)).string();
        // symlink never replaces an existing entry, so creating the link is also the test for a
        // free name.
        if (::symlink(target.c_str(), fresh.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return "cannot create a link in " + path.parent_path().string() + ": " + ErrnoText(errno);
        }
        if (::rename(fresh.c_str(), entry.c_str()) != 0) {
            // Kept before unlink, which may overwrite errno.
            const int error = errno;
            ::unlink(fresh.c_str());
            return "cannot put the link in place as " + entry + ": " + ErrnoText(error);
        }
        return {};
    }
    return "cannot find a free temporary name in " + path.parent_path().string();
}

std::string FindStableName(const std::string& directory, dev_t device)
{
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error)
        return {};
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const std::string path = it->path().string();
        struct stat info {};
        // st_rdev is the number of the device the node stands for; st_dev would be that of the
        // file system holding the node.
        if (::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device)
            names.push_back(path);
    }
    if (names.empty())
        return {};
    // Directory order is unspecified, so the smallest path keeps the choice the same from call to
    // call.
    return *std::min_element(names.begin(), names.end());
}

std::string PermissionAdvice(const std::string& path, std::string_view portName, const std::string& sysRoot)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode))
        return {};

    std::string advice;
    // Only a group that may read and write helps, and never root's.
    if (info.st_gid != 0 && (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP))
        advice = "join the group " + GroupName(info.st_gid) + " (then log in again)";

    std::string ttyName;
    // The order matters: the classification is given ttyName to fill, and the USB lookup then
    // searches by it.
    if (ClassifyCharacterDevice(sysRoot, info.st_rdev, &ttyName) == TerminalKind::Terminal &&
        FindUsbIdentity(sysRoot, ttyName)) {
        if (!advice.empty())
            advice += ", or ";
        advice += "install a udev rule: zorvane-ctl udev-rule ";
        advice += portName;
    }
    return advice;
}

} // namespace serial
