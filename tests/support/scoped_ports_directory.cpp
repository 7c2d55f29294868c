/*
 * Builds a temporary folder tree, points environment variables at it and undoes both on
 * destruction. The constructor first makes all folders, then saves and replaces the variables, and
 * sets the paths last; a failure on the way leaves the environment untouched and only an error
 * text. The destructor relies on that order, taking a filled root as the sign that there is
 * something to undo. The environment belongs to the whole process, so nested objects must end in
 * reverse order.
 */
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
    // Looks at a link itself, not its target, so a link to a folder takes the unlink path below.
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
            // Following these two would recurse without end or climb out of the tree.
            if (child != "." && child != "..")
                RemoveTree(::dirfd(entries), child.c_str());
        }
        ::closedir(entries);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

} // namespace

ScopedPortsDirectory::ScopedPortsDirectory(Home home, PortsDirectory ports)
{
    // An empty TMPDIR counts as unset.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    // "/var/tmp//" becomes "/var/tmp", while a lone "/" stays.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string name = base + "/zorvane-XXXXXX";
    // Writes the chosen characters over the X's, so name is the real path from here on.
    if (!::mkdtemp(name.data())) {
        m_error = "cannot create a temporary directory in " + base + ": " + ErrnoText(errno);
        return;
    }
    std::vector<std::pair<const char*, std::string>> variables;
    std::vector<std::string> folders;
    std::string configHome = name;
    if (home == Home::Whole) {
        configHome = name + "/config";
        variables = {{"HOME", name},
                     {"XDG_CONFIG_HOME", configHome},
                     {"XDG_DATA_HOME", name + "/data"},
                     {"XDG_CACHE_HOME", name + "/cache"},
                     {"XDG_RUNTIME_DIR", name + "/runtime"}};
        // HOME is the root itself, which mkdtemp has already made; a second mkdir would fail.
        for (const auto& [variable, folder] : variables)
            if (folder != name)
                folders.push_back(folder);
    } else {
        variables = {{"XDG_CONFIG_HOME", configHome}};
    }
    // Worked out even when the folder is not made, so that Ports() can name the missing path.
    const std::string portsDirectory = configHome + "/zorvane/ports";
    // Parents go in before children, since mkdir makes one level at a time.
    if (ports == PortsDirectory::Made) {
        folders.push_back(configHome + "/zorvane");
        folders.push_back(portsDirectory);
    }
    for (const std::string& folder : folders) {
        if (::mkdir(folder.c_str(), 0700) != 0) {
            // The message is built before the cleanup, whose own calls can change errno.
            m_error = "cannot create " + folder + ": " + ErrnoText(errno);
            RemoveTree(AT_FDCWD, name.c_str());
            return;
        }
    }
    for (const auto& [variable, value] : variables) {
        const char* previous = std::getenv(variable);
        // Keeps a copy, because setenv can invalidate what getenv returned. No value means the
        // variable was unset, which differs from set but empty.
        m_previous.emplace_back(variable, previous ? std::optional<std::string>(previous) : std::nullopt);
        ::setenv(variable, value.c_str(), 1);
    }
    m_root = name;
    m_configHome = configHome;
    m_ports = portsDirectory;
}

ScopedPortsDirectory::~ScopedPortsDirectory()
{
    if (m_root.empty())
        return;
    for (const auto& [variable, previous] : m_previous) {
        if (previous)
            ::setenv(variable.c_str(), previous->c_str(), 1);
        else
            ::unsetenv(variable.c_str());
    }
    RemoveTree(AT_FDCWD, m_root.c_str());
}

bool ScopedPortsDirectory::Link(int number, const std::string& target) const
{
    // symlink fails on an existing name, so the old entry goes first; having none is no error. The
    // target need not exist.
    const std::string entry = Entry(number);
    ::unlink(entry.c_str());
    return ::symlink(target.c_str(), entry.c_str()) == 0;
}

} // namespace sim
