/*
 * Makes a temporary folder with the usual per-user subfolders, points HOME and the XDG variables
 * into it, and deletes the tree on destruction. The variables are set only after the folders
 * exist.
 */
#include "tests/window/private_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

PrivateHome::PrivateHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvane-test.XXXXXX").string();
    // Fills in the X's in place; on failure it throws before any variable has changed.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a private folder");
    m_path = pattern;
    for (const char* sub : {"config", "runtime", "data", "cache"})
        std::filesystem::create_directory(m_path / sub);
    // An empty ports directory: a click that scans finds no device at all,
    // never one of the machine's own serial ports.
    std::filesystem::create_directories(m_path / "config" / "zorvane" / "ports");
    // create_directory leaves the mode to the umask, but a runtime folder should be open to its
    // owner alone.
    std::filesystem::permissions(m_path / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("HOME", m_path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_path / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (m_path / "runtime").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (m_path / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_path / "cache").c_str(), 1);
}

PrivateHome::~PrivateHome()
{
    // With an error code remove_all reports failures instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace testsupport
