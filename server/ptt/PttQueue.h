// The PTT commands waiting for the key sequence, and the answer each
// client waits for.
//
// Commands run one at a time, in order of arrival. A client's command that
// arrives while others of the clients wait to start takes their place: the
// ones it replaces are answered RPRT -9 at once. The server's own commands
// (the fail-safes) are never replaced, and a client's command never jumps
// ahead of them.
//
// Every client's command is answered within the answer time (150 ms): by
// its end, or by RPRT -5 when its time runs out first. A command that has
// not started when that answer goes out is dropped; one that is running
// goes on, and the key sequence undoes a key whose answer went out as -5.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/rigctl/Rigctl.h"
#include "server/station/Station.h"
#include "server/unit/UnitExchange.h"

namespace server {

// Who asked for a PTT command.
enum class Origin {
    Client,          // a station program's T n (or flrig's set_ptt)
    ConnectionLost,  // the client that keyed went away without q
    TxTimeout,       // continuous TX longer than the TX time-out
    Shutdown,        // the server is stopping
    Undo,            // a key completed after its answer went out as RPRT -5
    KeyFailed,       // a key that failed part-way: back to RX
    Recovery,        // a server before this one keyed and did not unkey
    UnitLeftTx,      // the unit stopped reporting TX while the transceiver may be keyed
    KeyedElsewhere,  // the transceiver reports TX that no client asked for
    ReleasedElsewhere, // ... and reports RX again
};

// The answer one client waits for, given once.
class PendingAnswer {
public:
    using Reply = std::function<void(rigctl::Answer)>;
    PendingAnswer(boost::asio::io_context& io, Reply reply);
    // False when the client had its answer already.
    bool Give(rigctl::Answer answer);
    bool Answered() const { return m_answered; }
    // The answer's code, once given.
    int Given() const { return m_given; }
    boost::asio::steady_timer& Timer() { return m_timer; }

private:
    Reply m_reply;
    boost::asio::steady_timer m_timer;
    bool m_answered = false;
    int m_given = 0;
};

// What became of a control client's command, beyond its RPRT: the unit's
// cycle it ran (the last one), and the words of its outcome.
struct JobReport {
    std::optional<CycleResult> cycle;
    std::string outcome;
};

struct PttJob {
    bool key = false;
    int value = 0; // the n of T n; 0 for an unkey
    Client client;
    Origin origin = Origin::Client;
    std::shared_ptr<PendingAnswer> answer; // null for the server's own commands
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
    // A control client's command (the window, zorvane-ctl, the web panel):
    // a key switches the unit only, never the transceiver.
    bool unitOnly = false;
    // An RX the operator forced: the transceiver counts as unkeyed on their
    // word, and the unit goes to RX without waiting for its T 0.
    bool forced = false;
    // Filled in as the command runs, for the control client's answer.
    std::shared_ptr<JobReport> report;

    // The client was told already (its time ran out, or it was dropped).
    bool AnsweredAlready() const { return answer && answer->Answered(); }
    // A retry of the server's that repeats the one before: its line goes
    // to the verbose log only.
    bool quiet = false;
    // "PTT 127.0.0.1:50312 rigctl asked TX (T 1)", "PTT TX time-out: ..."
    std::string Describe(std::chrono::milliseconds txTimeout) const;
};

// A server's own command: a fail-safe, never replaced and never dropped.
PttJob OwnJob(Origin origin, bool key, const Client& client = {});

class PttQueue {
public:
    // `ready` is posted when a command has been added (the owner takes it
    // when the key sequence can run it).
    PttQueue(boost::asio::io_context& io, std::chrono::milliseconds answerWithin,
             std::chrono::milliseconds txTimeout, std::function<void()> ready);
    ~PttQueue();
    PttQueue(const PttQueue&) = delete;
    PttQueue& operator=(const PttQueue&) = delete;

    // A client's T n, with its answer time running from now.
    void AddClient(int value, const Client& client, PendingAnswer::Reply reply);
    // A control client's command (job.origin Client, its flags set). It is
    // answered when it ends, however long the unit takes, as the direct way
    // waits for the unit; it replaces and is replaced as any client's.
    void AddControl(PttJob job, PendingAnswer::Reply reply);
    void AddOwn(PttJob job);
    std::optional<PttJob> Take();
    bool Empty() const { return m_jobs.empty(); }
    // A key of the client's own waits.
    bool KeyWaiting(std::uint64_t clientId) const;
    // The clients' keys are answered RPRT -6 and dropped; unkeys and the
    // server's own commands stay.
    void DropKeys();

private:
    void Add(PttJob job);
    std::vector<PttJob> TakeClients();
    void TimedOut(const std::shared_ptr<PendingAnswer>& answer, const std::string& what);

    boost::asio::io_context& m_io;
    std::chrono::milliseconds m_answerWithin;
    std::chrono::milliseconds m_txTimeout;
    std::function<void()> m_ready;
    std::deque<PttJob> m_jobs;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace server
