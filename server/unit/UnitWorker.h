// The unit's own thread in the server.
//
// The server's event loop must never wait on the serial line, so every
// exchange with the unit runs on this worker's thread, one at a time, in the
// order asked: a command is one open-write-read-close cycle (UnitExchange.h),
// which holds the port only while it lasts; a scan probes Com1 ... Com16 in
// turn as zorvane-ctl's scan does. The worker's thread is the one thread of
// the server that makes port calls, as the port layer requires.
//
// Completions go back through `post`, which hands them to the owner's
// thread (the server passes an asio::post onto its io_context); they are
// never called on the worker's thread, nor from inside Command or Scan,
// and they are posted in the order the jobs were asked for.
//
// A late reply: the cycle's read gives up about a second after its frame
// went out (UnitExchange.h), and a unit that answers later puts its reply
// on the line after the port was closed. Its bytes tell nothing of the
// command they answer (a unit may put anything in bytes 0, 1 and 3), so
// the next cycle would take them for its own. Each open discards what
// waits on the line, so after a cycle that got no reply, or only part of
// one, the next cycle (a command or a scan's first probe) begins no sooner
// than the line settle time after it; a late reply that comes within it is
// discarded. A cycle that got its whole reply adds no wait.
//
// Which port: a fixed one given at the start, or else the one the last
// Scan found. Without a fixed port, Forget drops it (the unit is lost), and
// until a Scan finds it again every command ends NoUnit ("no port known").
//
// What is logged (Log.h): the link's message boxes, one line each
// (UnitMessages.h); one line when commands begin not to reach the unit
// (NoUnit), or fail for another reason than the one logged, with the text
// of CycleResult::error, so the owner need not log it again (an unplugged
// adapter is one line, not one a poll: none again until a command has
// reached the unit); a line when a scan's finding changes; a line when
// cycles begin to wait for the line to settle, and one when whole replies
// come in time again (a unit that stays silent is one line, not one a
// poll). A verbose log also gets each command sent, each wait for the line
// to settle and, when it was verbose as the worker was made, the port
// layer's diagnostics.
//
// Shutting down: the destructor lets the job in progress finish its cycle
// (a scan stops after the probe in progress), then drops the queued jobs:
// their completions are destroyed on the owner's thread, never called, nor
// is one posted for a job that ends after the destructor has begun. A
// queued Receive is the one exception: it is still sent, once, and its
// outcome logged, since dropping it could leave the transmitter keyed.
// The worker keys nothing down on its own: an owner that has keyed the
// unit queues a Receive, and best waits for its completion, before it
// destroys the worker. A silent unit makes each cycle last about a second.
// A wait for the line to settle ends at once: the job it held up is then
// not sent, unless it is a Receive, which is sent without the wait, as is
// the queued Receive.
//
// The message box sink and the port layer are the process's: one worker at
// a time (a second one throws std::logic_error), and no other thread makes
// port calls while one lives.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/unit/UnitExchange.h"
#include "server/unit/UnitMessages.h"

namespace server {

// How long the line is left to settle after a cycle without a whole reply.
// The read gives up 990 ms after it began (950 ms and 10 ms a byte), so
// this lets a unit answer up to about 1.5 s after the frame, half as late
// again, and still have its reply discarded, while a poll of a unit that
// stays silent is slowed by no more than half a second a cycle. A reply
// later than that still reaches the next cycle.
inline constexpr std::chrono::milliseconds kLineSettle{500};

class UnitWorker {
public:
    // Hands a completion to the owner's thread, to run there later. It is
    // called on the worker's thread and must stay callable until the
    // destructor returns.
    using Post = std::function<void(std::function<void()>)>;
    using CommandDone = std::function<void(const CycleResult& result)>;
    using ScanDone = std::function<void(std::optional<int> found)>;

    // port: the fixed port 1..16 (std::invalid_argument for another
    // number), or nullopt to use the one a Scan finds. lineSettle: the wait
    // after a cycle without a whole reply (tests make it longer). Starts
    // the thread.
    UnitWorker(std::optional<int> port, Post post, std::chrono::milliseconds lineSettle = kLineSettle);
    ~UnitWorker();
    UnitWorker(const UnitWorker&) = delete;
    UnitWorker& operator=(const UnitWorker&) = delete;

    // Queues one cycle of the command on the port the worker has when the
    // cycle begins.
    void Command(UnitCommand command, CommandDone done);

    // Queues a scan: Com1 ... Com16 in turn, the first port where the unit
    // answers the probe is found and becomes the worker's port; when none
    // answers, the worker has no port. With a fixed port only that port is
    // probed, and the port stays what it is.
    void Scan(ScanDone done);

    // The unit is lost: without a fixed port, the port is forgotten for
    // every cycle that begins from now on, until a Scan finds one. A scan
    // already queued or running still sets the port it finds.
    void Forget();

    // The port the next command goes to.
    std::optional<int> Port() const;

    // No job is running or queued: every completion asked for has been
    // posted (it may not have run yet). The job is over only once its
    // completion is posted, so the last completion may already run on the
    // owner's thread while this is still false for a moment.
    bool Idle() const;

private:
    struct Job {
        bool scan = false;
        UnitCommand command = UnitCommand::State;
        CommandDone commandDone;
        ScanDone scanDone;
    };

    void Run();
    void RunCommand(Job& job);
    void RunScan(Job& job);
    void ReceiveBeforeStopping();
    CycleResult Cycle(UnitExchange& exchange, UnitCommand command);
    bool LetLineSettle(const std::string& before);
    void NoteReply(const CycleResult& result);
    void LogScan(std::optional<int> found);
    void LogUnreachable(const CycleResult& result);
    void Deliver(std::function<void()> completion);
    bool WaitBeforeRetry(std::chrono::steady_clock::duration wait);
    bool Stopping() const;

    // The process's one worker, from the first member to the last.
    struct Claim {
        Claim();
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
    };

    Claim m_claim;
    const std::optional<int> m_fixedPort;
    const Post m_post;
    const std::chrono::milliseconds m_lineSettle;
    // Made before the thread starts and destroyed after it has ended.
    UnitMessages m_messages;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::optional<int> m_port;
    bool m_running = false;
    bool m_stopping = false;
    // Completions of jobs that ended after the destructor began: destroyed
    // with the worker, on the owner's thread.
    std::vector<std::function<void()>> m_undelivered;

    // The worker thread's own.
    bool m_scanLogged = false;
    std::optional<int> m_lastFound;
    std::string m_unreachable; // the NoUnit error logged last; empty once a command reached the unit
    // When the line will have settled after the last cycle without a whole
    // reply; none once the next cycle has waited for it.
    std::optional<std::chrono::steady_clock::time_point> m_settledAt;
    bool m_settling = false; // logged: replies do not come whole in time

    std::thread m_thread; // last: starts when everything above is ready
};

} // namespace server
