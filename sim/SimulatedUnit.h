// A simulated changeover unit on a pseudo-terminal.
//
// The unit opens a pseudo-terminal pair, links the terminal side as
// "com<N>" in a ports directory, and answers on the other side as a unit
// would (the frames and replies are in UnitProtocol.h). It can be told to
// misbehave (ReplySchedule.h), so that every failure path of the link can be
// shown. This class is the transport: the terminal, the link, the lock and
// the loop that reads frames and writes replies on time.
//
// Tests use it as a fixture (Start/Stop in-process, on a thread of its
// own); the zorvane-unit program runs the same loop on its main thread.
//
// One unit a port: while a unit runs it holds an flock on the lock file
// .com<N>.lock beside its link. A second unit for the same port finds the
// lock taken and refuses; a unit that died without cleaning up (kill -9, a
// crash) loses the lock with its process, so its link counts as stale and
// the next unit replaces it.
#pragma once

#include "platform/common/file_descriptor.h"
#include "sim/PortLock.h"
#include "sim/ReplySchedule.h"
#include "sim/UnitProtocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class SimulatedUnit {
public:
    // Makes nothing yet; Start does. portNumber is the N of "comN", 1 to 16.
    SimulatedUnit(std::string portsDirectory, int portNumber, Behaviour behaviour = {});
    ~SimulatedUnit(); // Stop()
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    // Opens the pseudo-terminal, creates the ports directory if needed,
    // links com<N> to the terminal and starts answering on a thread.
    // False (with the reason in Error()) when any step fails; then nothing
    // is left open and no link of ours is left behind.
    //
    // Start fails, and leaves the existing link as it is, while another
    // unit (in this process or another) runs on the same port. Otherwise an
    // existing com<N> is replaced only when it is a symbolic link that
    // dangles or points to a pseudo-terminal (a unit that did not clean up);
    // a regular file, a directory or a link to any other device is left as
    // it is and Start fails. The lock file stays behind only when the unit
    // dies without Stop; the next unit takes it over.
    bool Start();

    // Start without the thread: the pseudo-terminal and the link are ready
    // and bytes wait on the line until Run answers them. Same result and
    // failure as Start.
    bool Prepare();

    // Stops answering, removes the link (only while it still points to our
    // terminal) and the lock file, closes the pseudo-terminal. Safe to call
    // twice; the unit may be started again. Any open of the terminal side
    // sees a hang-up. Waits for a Send in progress (at most its second).
    void Stop();

    // Closes the far end without removing the link, as if the adapter were
    // unplugged: a read in progress on the terminal side fails at once, and
    // the link dangles until Stop removes it. The unit still holds its port:
    // a second unit is refused until Stop. Waits for a Send in progress.
    void Unplug();

    // Runs the answering loop on the calling thread until RequestStop (or a
    // signal that the caller turns into RequestStop). For the program.
    // Prepares first unless Prepare succeeded already. True when it ended on
    // request; false (reason in Error()) when it could not start or the
    // line failed. The link stays until Stop.
    bool Run();
    void RequestStop(); // async-signal-safe

    // Both may be called while the unit answers; the next frame sees them.
    void SetBehaviour(const Behaviour& behaviour);
    void SetState(std::uint8_t state); // 'R' or 'T', or any byte to report
    std::uint8_t State() const;

    // Receives one line per frame and per reply, on the answering thread.
    // Set it before Start or Run.
    void SetTrace(std::function<void(const std::string& line)> trace);

    // Writes bytes to the line now, whatever is being answered (stale
    // bytes, noise). False when the unit is not started, is unplugged or
    // stopped (also when that happens while Send waits), or the line took
    // not all of them within a second. Safe to call from any thread.
    bool Send(const std::vector<std::uint8_t>& bytes);

    // The most recent bytes received from the line, oldest first: all of
    // them until more than kReceivedKeptBytes have come, then the latest
    // kReceivedKeptBytes. Enough for any exchange a test looks at, and
    // bounded however long the unit runs.
    static constexpr std::size_t kReceivedKeptBytes = 64 * 1024;
    std::vector<std::uint8_t> Received() const;
    // All bytes received, also those Received() no longer holds.
    std::uint64_t BytesReceived() const;
    int FramesReceived() const;
    // Wait until at least n frames (bytes) have been received; false when
    // the time ran out first.
    bool WaitForFrames(int n, std::chrono::milliseconds timeout) const;
    bool WaitForBytes(std::uint64_t n, std::chrono::milliseconds timeout) const;

    // How often the answering loop has woken up. A unit that waits as it
    // should adds a few a message; one that spins adds thousands a second.
    std::uint64_t WakeUps() const { return m_wakeUps.load(); }

    const std::string& LinkPath() const { return m_linkPath; }     // .../comN
    const std::string& DevicePath() const { return m_devicePath; } // /dev/pts/K
    int MasterFd() const;                                          // far end, for inspecting settings; -1 when closed
    // Why Start, Prepare or Run failed; read it after they returned.
    const std::string& Error() const { return m_error; }

private:
    struct Line; // what the answering loop keeps between wake-ups

    bool Loop();
    bool Flush(Line& line);
    void Take(Line& line, const std::uint8_t* bytes, std::size_t count);
    void Answer(Line& line, const Frame& frame);
    bool MakeLink();
    void SetLine(FileDescriptor master, FileDescriptor slaveKeepAlive);
    void CloseLine();
    void UnplugLine();
    void Release();
    void Wake();
    void Trace(const std::string& line) const;

    std::string m_portsDirectory;
    int m_portNumber;
    std::string m_linkPath;
    std::string m_lockPath;
    std::string m_devicePath;
    std::string m_error;
    bool m_prepared = false;
    bool m_linkMade = false;
    PortLock m_portLock; // .com<N>.lock, held from Prepare to Stop

    // The master and the keep-alive are changed only with m_lineMutex held.
    // Other threads (Send, MasterFd) read them only with it held, so a
    // descriptor is never used after it was closed; the answering loop reads
    // them without it, as it alone changes them while it runs. Where both
    // locks are taken, m_mutex comes first.
    mutable std::mutex m_lineMutex;
    FileDescriptor m_master;
    FileDescriptor m_slaveKeepAlive; // keeps the master from seeing a hang-up between opens
    FileDescriptor m_wakeRead;
    // Not a FileDescriptor: RequestStop reads it from a signal handler, so
    // it must be a lock-free atomic. Release closes it.
    std::atomic<int> m_wakeWrite{-1};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_wakeUps{0};
    std::function<void(const std::string&)> m_trace;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Behaviour m_behaviour;
    std::uint8_t m_state = 'R';
    std::deque<std::uint8_t> m_received; // the latest kReceivedKeptBytes
    std::uint64_t m_bytesReceived = 0;
    int m_frames = 0;
    bool m_looping = false;
    bool m_unplugRequested = false;
    bool m_unplugged = false;
};

} // namespace sim
