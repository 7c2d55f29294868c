// A simulated changeover unit on a pseudo-terminal.
//
// The unit opens a pseudo-terminal pair, links the terminal side as
// "com<N>" in a ports directory, and answers on the other side as a unit
// would: the probe frame FA 78 00 00 with FA 78 <state> 00, and a command
// frame FA <cmd> 55 55 (cmd 'R', 'T' or 'S') with FA <cmd> <state> 00,
// where state is 'R' or 'T' and changes with the RX and TX commands. It can
// be told to misbehave, so that every failure path of the link can be shown.
//
// Tests use it as a fixture (Start/Stop in-process, on a thread of its
// own); the zorvane-unit program runs the same loop on its main thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct Behaviour {
    bool silent = false;                 // read frames, never answer
    int replyBytes = 4;                  // send only the first k (0..4) bytes of a reply
    std::chrono::milliseconds delay{0};  // wait this long before answering
    std::chrono::milliseconds gap{0};    // wait this long between reply bytes
    bool garbage = false;                // answer with bytes that mean nothing (no 'x', no state)
    bool flood = false;                  // after the first frame, send without end until the link closes
    std::optional<std::array<std::uint8_t, 4>> fixedReply; // answer every frame with these bytes
};

class SimulatedUnit {
public:
    // Makes nothing yet; Start does. portNumber is the N of "comN".
    SimulatedUnit(std::string portsDirectory, int portNumber, Behaviour behaviour = {});
    ~SimulatedUnit(); // Stop()
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    // Opens the pseudo-terminal, creates the ports directory if needed,
    // links com<N> to the terminal and starts answering on a thread.
    // False (with the reason in Error()) when any step fails.
    bool Start();

    // Stops answering, removes the link, closes the pseudo-terminal. Safe to
    // call twice. Any open of the terminal side sees a hang-up.
    void Stop();

    // Closes the far end without removing the link, as if the adapter were
    // unplugged: a read in progress on the terminal side fails at once.
    void Unplug();

    // Runs the answering loop on the calling thread until RequestStop (or a
    // signal that the caller turns into RequestStop). For the program.
    bool Run();
    void RequestStop(); // async-signal-safe

    void SetBehaviour(const Behaviour& behaviour);
    void SetState(std::uint8_t state); // 'R' or 'T', or any byte to report
    std::uint8_t State() const;

    // Writes bytes to the line now, whatever is being answered (stale
    // bytes, noise).
    bool Send(const std::vector<std::uint8_t>& bytes);

    // Everything received from the line so far, and the whole frames seen.
    std::vector<std::uint8_t> Received() const;
    int FramesReceived() const;
    // Waits until at least n frames have been received or the time is up.
    bool WaitForFrames(int n, std::chrono::milliseconds timeout) const;

    const std::string& LinkPath() const { return m_linkPath; }     // .../comN
    const std::string& DevicePath() const { return m_devicePath; } // /dev/pts/K
    int MasterFd() const { return m_master; }                      // far end, for inspecting settings
    const std::string& Error() const { return m_error; }

private:
    // implementation's own members
    void Loop();

    std::string m_portsDirectory;
    int m_portNumber;
    std::string m_linkPath;
    std::string m_devicePath;
    std::string m_error;
    int m_master = -1;
    int m_slaveKeepAlive = -1; // keeps the master from seeing a hang-up between opens
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Behaviour m_behaviour;
    std::uint8_t m_state = 'R';
    std::vector<std::uint8_t> m_received;
    int m_frames = 0;
};

// A private ports directory for one test or one demo: creates
// <tmp>/zorvane-XXXXXX/zorvane/ports, sets XDG_CONFIG_HOME to <tmp>/zorvane-XXXXXX
// for this process, and removes the whole tree (and restores the variable)
// when it goes.
class ScopedPortsDirectory {
public:
    ScopedPortsDirectory();
    ~ScopedPortsDirectory();
    ScopedPortsDirectory(const ScopedPortsDirectory&) = delete;
    ScopedPortsDirectory& operator=(const ScopedPortsDirectory&) = delete;

    const std::string& ConfigHome() const { return m_configHome; }
    const std::string& Ports() const { return m_ports; }

private:
    std::string m_configHome;
    std::string m_ports;
    std::optional<std::string> m_previous;
};

} // namespace sim
