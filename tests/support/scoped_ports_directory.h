// A private ports directory for one test or one benchmark, so that no test
// ever reaches a real device on the machine.
#pragma once

#include <optional>
#include <string>

// In namespace sim beside the simulated unit it is made for: the two are
// used together wherever a test needs a serial line.
namespace sim {

// Creates <tmp>/zorvane-XXXXXX/zorvane/ports (tmp is $TMPDIR, else /tmp;
// each directory it makes has mode 0700), sets XDG_CONFIG_HOME to
// <tmp>/zorvane-XXXXXX for this process, and when it goes removes the whole
// tree (symbolic links in it are removed, never followed) and restores the
// variable as it was.
class ScopedPortsDirectory {
public:
    ScopedPortsDirectory();
    ~ScopedPortsDirectory();
    ScopedPortsDirectory(const ScopedPortsDirectory&) = delete;
    ScopedPortsDirectory& operator=(const ScopedPortsDirectory&) = delete;

    // Both empty when the directory could not be made; Error() says why,
    // and XDG_CONFIG_HOME is then as it was.
    const std::string& ConfigHome() const { return m_configHome; }
    const std::string& Ports() const { return m_ports; }
    const std::string& Error() const { return m_error; }

private:
    std::string m_configHome;
    std::string m_ports;
    std::string m_error;
    std::optional<std::string> m_previous;
};

} // namespace sim
