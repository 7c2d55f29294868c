#include "tests/support/scoped_ports_directory.h"

#include "platform/common/file_descriptor.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

std::string ErrnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Removes name inside the directory parent, and all below it when it is a
// directory. Symbolic links are removed themselves, never followed.
void RemoveTree(int parent, const char* name)
{
    struct stat info{};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        ::unlinkat(parent, name, 0);
        return;
    }
    FileDescriptor directory(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory)
        return;
    if (DIR* entries = ::fdopendir(directory.Get())) {
        directory.Release(); // closedir closes it now
        while (const dirent* entry = ::readdir(entries)) {
            const std::string child = entry->d_name;
            if (child != "." && child != "..")
                RemoveTree(::dirfd(entries), child.c_str());
        }
        ::closedir(entries);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

ScopedPortsDirectory::ScopedPortsDirectory()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string name = base + "/zorvane-XXXXXX";
    if (!::mkdtemp(name.data())) {
        m_error = "cannot create a temporary directory in " + base + ": " + ErrnoText(errno);
        return;
    }
    const std::string ports = name + "/zorvane/ports";
    if (::mkdir((name + "/zorvane").c_str(), 0700) != 0 || ::mkdir(ports.c_str(), 0700) != 0) {
        m_error = "cannot create " + ports + ": " + ErrnoText(errno);
        RemoveTree(AT_FDCWD, name.c_str());
        return;
    }
    if (const char* previous = std::getenv("XDG_CONFIG_HOME"))
        m_previous = previous;
    ::setenv("XDG_CONFIG_HOME", name.c_str(), 1);
    m_configHome = name;
    m_ports = ports;
}

ScopedPortsDirectory::~ScopedPortsDirectory()
{
    if (m_configHome.empty())
        return;
    if (m_previous)
        ::setenv("XDG_CONFIG_HOME", m_previous->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    RemoveTree(AT_FDCWD, m_configHome.c_str());
}

} // namespace sim
