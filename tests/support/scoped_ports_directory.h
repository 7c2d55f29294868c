// A private ports directory for one test or one benchmark, so that no test
// ever reaches a real device on the machine.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// In namespace sim beside the simulated unit it is made for: the two are
// used together wherever a test needs a serial line.
namespace sim {

// What the private tree stands in for.
enum class Home {
    // <root> is XDG_CONFIG_HOME, and the ports directory <root>/zorvane/ports.
    ConfigOnly,
    // <root> is HOME, with config, data, cache and runtime folders beside
    // each other as XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
    // XDG_RUNTIME_DIR: what a Qt program reads and writes stays in it.
    Whole,
};

enum class PortsDirectory {
    Made,    // the ports directory exists, empty
    NotMade, // only the configuration home: for tests of a missing directory
};

// Creates <root> = <tmp>/zorvane-XXXXXX (tmp is $TMPDIR, else /tmp; each
// directory it makes has mode 0700) with the layout of `home`, points the
// variables at it for this process, and when it goes removes the whole tree
// (symbolic links in it are removed, never followed) and restores the
// variables as they were.
class ScopedPortsDirectory {
public:
    explicit ScopedPortsDirectory(Home home = Home::ConfigOnly, PortsDirectory ports = PortsDirectory::Made);
    ~ScopedPortsDirectory();
    ScopedPortsDirectory(const ScopedPortsDirectory&) = delete;
    ScopedPortsDirectory& operator=(const ScopedPortsDirectory&) = delete;

    // All empty when the directory could not be made; Error() says why,
    // and the variables are then as they were.
    const std::string& Root() const { return m_root; }
    const std::string& ConfigHome() const { return m_configHome; }
    const std::string& Ports() const { return m_ports; }
    const std::string& Error() const { return m_error; }

    // The ports directory's entry for Com<number>.
    std::string Entry(int number) const { return m_ports + "/com" + std::to_string(number); }
    // Makes that entry a symbolic link to target, in place of any entry
    // there; false when it could not.
    bool Link(int number, const std::string& target) const;

private:
    std::string m_root;
    std::string m_configHome;
    std::string m_ports;
    std::string m_error;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_previous; // variable, value before
};

} // namespace sim
