// A private configuration home for one test, so that the port layer sees a
// ports directory of the test's own and never a device of the machine.
#pragma once

#include <optional>
#include <string>

namespace porttest {

// Creates <tmp>/zorvane-test-XXXXXX, with the ports directory
// zorvane/ports inside unless told not to, and points XDG_CONFIG_HOME at it.
// The destructor restores XDG_CONFIG_HOME and removes the whole tree.
class TempConfigHome {
public:
    explicit TempConfigHome(bool withPortsDirectory = true);
    ~TempConfigHome();
    TempConfigHome(const TempConfigHome&) = delete;
    TempConfigHome& operator=(const TempConfigHome&) = delete;

    const std::string& Root() const { return m_root; }
    std::string Ports() const { return m_root + "/zorvane/ports"; }
    std::string Entry(int number) const { return Ports() + "/com" + std::to_string(number); }

    // Makes the entry com<number> a symbolic link to target; false on failure.
    bool Link(int number, const std::string& target) const;

private:
    std::string m_root;
    std::optional<std::string> m_previous;
};

} // namespace porttest
