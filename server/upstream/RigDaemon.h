// RigDaemon: Hamlib's rigctld for the transceiver, run by the server as its
// child, so that the station needs no rigctld started by hand.
//
// The child runs
//   rigctld -m MODEL -r DEVICE [-s BAUD] [-C a=b,c=d] -P PTT [-p PTTDEVICE]
//           -T 127.0.0.1 -t PORT
// from an argument vector (no shell), on a port of 127.0.0.1 that the
// server picks: bound with port 0, read and closed just before the start.
// Its standard output and error come through a pipe, each line logged as
// "rigctld: ...". Standard input is /dev/null; no other descriptor of the
// server reaches it (all are close-on-exec, and the child closes every one
// above 2 before exec).
//
// The child is in a process group of its own, so that a Ctrl-C at the
// terminal does not end it before the server has unkeyed through it, and
// it gets SIGTERM when the server ends, killed or not (PR_SET_PDEATHSIG;
// the signal is tied to the thread that forks, which is the event loop's
// thread, the program's main one).
//
// When the child ends, the log says how (exit status N, or killed by
// signal S), and it is started again on the same port after a back-off: 1 s, doubling to
// 30 s, back to 1 s after a run of a minute or more. A run that ends with
// status 1 and no word before the server ever connected to it is a
// rigctld that could not bind its port: another port is picked and it
// starts again at once, a few times in a row. A run that ends with status
// 2, or with status 1 after it printed something, before the server has
// connected to any run is a set-up rigctld refuses (an unknown model, a
// -C list longer than it takes: its own words are in the log): `refused`
// is told, and nothing is started again.
//
// All calls on the io_context's thread; the object must go before the
// io_context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace server {

struct RigDaemonSettings {
    std::string program;               // rigctld's path (FindOnPath)
    int model = 1;                     // -m
    std::string device;                // -r
    std::optional<unsigned> speed;     // -s
    std::vector<std::string> conf;     // NAME=VALUE each, joined for -C
    std::string ptt = "RIG";           // -P
    std::string pttDevice;             // -p; empty: none
};

struct RigDaemonTiming {
    std::chrono::milliseconds firstBackOff{std::chrono::seconds(1)};
    std::chrono::milliseconds longestBackOff{std::chrono::seconds(30)};
    // A run at least this long puts the back-off back to its first step.
    std::chrono::milliseconds steadyRun{std::chrono::seconds(60)};
    // How long Stop waits after SIGTERM before SIGKILL.
    std::chrono::milliseconds stopGrace{std::chrono::seconds(3)};
};

class RigDaemon {
public:
    // Runs in a row that end as a port that could not be bound, before a
    // run ends as any other.
    static constexpr int kPortAttempts = 5;

    struct Hooks {
        // Each time a run is about to start on another port than the run
        // before (the first one included).
        std::function<void(std::uint16_t port)> port;
        // How many times the server has connected to a rigctld so far; a
        // run's end compares it with its value at the run's start.
        std::function<std::uint64_t()> connections;
        // The set-up is refused (see above); `why` for the log.
        std::function<void(const std::string& why)> refused;
    };

    RigDaemon(boost::asio::io_context& io, RigDaemonSettings settings, Hooks hooks, RigDaemonTiming timing = {});
    // Stop.
    ~RigDaemon();
    RigDaemon(const RigDaemon&) = delete;
    RigDaemon& operator=(const RigDaemon&) = delete;

    // Starts the first run. False, with *error set, when the port cannot be
    // picked or the child cannot be made; nothing runs then.
    bool Start(std::string* error);
    // At the start only, before the event loop runs: waits until the child
    // takes connections on its port, it has ended, or `patience` has
    // passed, so that the first connection to it finds it listening.
    // Whether it takes connections.
    bool WaitUntilListening(std::chrono::milliseconds patience);
    // The server is stopping and may need the child for its last T 0:
    // a start waiting out its back-off is made now, and a run that ends
    // from here on is started again after the first step of the back-off
    // only. Starts none when one runs, or after a refused set-up.
    void Hurry();
    // Ends the child (SIGTERM, SIGKILL after the grace), reaps it, and
    // starts none again. Waits for it: only at the program's end.
    void Stop();

    // The child's process id; 0 when none runs.
    pid_t Pid() const;
    std::uint16_t Port() const { return m_port; }

    // The child's arguments after the program's name, for `port`.
    std::vector<std::string> Arguments(std::uint16_t port) const;

    // The first executable file named `name` in the absolute folders of
    // $PATH (the system's default path when PATH is unset); empty when
    // there is none. Empty and relative entries are skipped.
    static std::string FindOnPath(const std::string& name);

private:
    struct Run;

    // A run on the port of the run before, or on a new one.
    bool Launch(std::string* error, bool freshPort);
    void ReadOutput(const std::shared_ptr<Run>& run);
    void WaitForExit(const std::shared_ptr<Run>& run);
    void Ended(const std::shared_ptr<Run>& run);
    void RestartAfter(std::chrono::milliseconds delay);

    boost::asio::io_context& m_io;
    const RigDaemonSettings m_settings;
    const Hooks m_hooks;
    const RigDaemonTiming m_timing;
    boost::asio::steady_timer m_restartTimer;
    std::shared_ptr<Run> m_run;   // the child running, or ended and not yet handled
    std::uint16_t m_port = 0;
    std::chrono::milliseconds m_backOff;
    int m_portFailures = 0;       // runs in a row that could not bind
    bool m_connectedOnce = false; // the server has connected to some run
    bool m_stopped = false;
    bool m_hurried = false;       // Hurry was called
    bool m_restartPending = false; // a start waits out its back-off
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace server
