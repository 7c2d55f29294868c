/*
 * Points XDG_CONFIG_HOME at a fresh temporary directory for the object's lifetime, and lets a test
 * fill its ports directory with links.
 */
#include "tests/platform/temp_config_home.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace porttest {

TempConfigHome::TempConfigHome(bool withPortsDirectory)
{
    if (const char* previous = std::getenv("XDG_CONFIG_HOME"))
        m_previous = previous;

    std::string pattern = (std::filesystem::temp_directory_path() / "zorvane-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()))
        m_root = name.data();
    if (!m_root.empty() && withPortsDirectory)
        std::filesystem::create_directories(Ports());
    ::setenv("XDG_CONFIG_HOME", m_root.c_str(), 1);
}

TempConfigHome::~TempConfigHome()
{
    if (m_previous)
        ::setenv("XDG_CONFIG_HOME", m_previous->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    if (!m_root.empty()) {
        // With an error_code a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
}

bool TempConfigHome::Link(int number, const std::string& target) const
{
    // symlink fails on an existing entry, so the old one goes first.
    const std::string entry = Entry(number);
    ::unlink(entry.c_str());
    return ::symlink(target.c_str(), entry.c_str()) == 0;
}

} // namespace porttest
