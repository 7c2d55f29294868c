/*
 * Holds PTT commands until the sequencer takes them, and pairs a client's command with a reply
 * that can go out once. The ways in meet in Add, which removes the waiting client commands,
 * appends the new one, posts the ready callback and then answers those it removed. The reply may
 * come from the command's end, the answer timer, a newer command or DropKeys; PendingAnswer lets
 * the first through and turns the others away. Throughout, the queue is changed before a reply is
 * called, because a reply may add a command at once.
 */
#include "server/ptt/PttQueue.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "server/app/Log.h"
#include "server/app/Text.h"

namespace server {

namespace asio = boost::asio;

PendingAnswer::PendingAnswer(asio::io_context& io, Reply reply) : m_reply(std::move(reply)), m_timer(io) {}

bool PendingAnswer::Give(rigctl::Answer answer)
{
    // Ends the answer timer's wait with an error, which its handler ignores. A handler that was
    // already due still runs, and TimedOut then stops at Answered().
    m_timer.cancel();
    if (m_answered)
        return false;
    // Set before the reply runs, so that a second Give from inside it returns false.
    m_answered = true;
    m_given = answer.rprt;
    // Moved to a local so that the function stays valid even if the call drops the last reference
    // to this object; no member is touched after it.
    Reply taken = std::move(m_reply);
    taken(std::move(answer));
    return true;
}

std::string PttJob::Describe(std::chrono::milliseconds txTimeout) const
{
    const std::string asked = key ? "TX (T " + std::to_string(value) + ")" : "RX (T 0)";
    switch (origin) {
    case Origin::Client:
        // Tested before unitOnly: ControlPtt sets both flags on a forced RX, which would otherwise
        // read as a plain "asked RX".
        if (forced)
            return "PTT " + client.Label() + " forced RX on the operator's word that the transceiver is not "
                                             "transmitting";
        if (unitOnly)
            return "PTT " + client.Label() + " asked " + (key ? "TX (the unit only)" : "RX");
        return "PTT " + client.Label() + " asked " + asked;
    case Origin::ConnectionLost:
        // A control client (the window, zorvane-ctl, the web panel) leaves
        // in order with a goodbye, a rigctl client with q.
        return "PTT fail-safe: " + client.Label() + " went away without " +
               (client.protocol == "control" || client.protocol == "web" ? "its goodbye" : "q") + " while keyed, " +
               asked;
    case Origin::TxTimeout:
        return "PTT TX time-out: TX for " + DurationText(txTimeout) + ", " + asked;
    case Origin::Shutdown:
        return "PTT shutdown: " + asked;
    case Origin::Undo:
        return "PTT fail-safe: a key completed after it was answered RPRT -5, undone: " + asked;
    case Origin::KeyFailed:
        return "PTT back to RX after a key that failed: " + asked;
    case Origin::Recovery:
        return "PTT fail-safe: the server before this one keyed and did not unkey, " + asked;
    case Origin::UnitLeftTx:
        return "PTT fail-safe: the unit is no longer known to be in TX while the transceiver may be keyed, " + asked;
    case Origin::KeyedElsewhere:
        return "PTT fail-safe: the transceiver reports TX that no client asked for, " + asked;
    case Origin::ReleasedElsewhere:
        return "PTT fail-safe: the transceiver keyed elsewhere reports RX again, " + asked;
    }
    return "PTT";
}

PttJob OwnJob(Origin origin, bool key, const Client& client)
{
    PttJob job;
    job.key = key;
    job.value = key ? 1 : 0;
    job.origin = origin;
    job.client = client;
    return job;
}

PttQueue::PttQueue(asio::io_context& io, std::chrono::milliseconds answerWithin, std::chrono::milliseconds txTimeout,
                   std::function<void()> ready)
    : m_io(io), m_answerWithin(answerWithin), m_txTimeout(txTimeout), m_ready(std::move(ready))
{
}

// The posted and timed handlers test whether m_alive can still be locked, so it is the end of the
// shared pointer, with the queue, that stops them.
PttQueue::~PttQueue()
{
    *m_alive = false;
}

void PttQueue::AddClient(int value, const Client& client, PendingAnswer::Reply reply)
{
    PttJob job;
    job.key = value != 0;
    job.value = value;
    job.client = client;
    job.origin = Origin::Client;
    job.answer = std::make_shared<PendingAnswer>(m_io, std::move(reply));
    // Every client has its answer in time, whatever the unit and the
    // transceiver do.
    std::weak_ptr<PendingAnswer> weak = job.answer;
    std::weak_ptr<bool> alive = m_alive;
    job.answer->Timer().expires_after(m_answerWithin);
    // The handler lives in the timer and the timer in the answer, so it holds the answer weakly
    // and does not prolong its life. The description is made now because the job may have left the
    // queue when the time runs out.
    job.answer->Timer().async_wait([this, alive, weak, what = job.Describe(m_txTimeout)](
                                       const boost::system::error_code& ec) {
        if (ec || !alive.lock())
            return;
        if (std::shared_ptr<PendingAnswer> answer = weak.lock())
            TimedOut(answer, what);
    });
    Add(std::move(job));
}

// No timer is started here, so TimedOut never answers such a command. The origin is set to Client
// so that TakeClients and DropKeys find it.
void PttQueue::AddControl(PttJob job, PendingAnswer::Reply reply)
{
    job.origin = Origin::Client;
    job.answer = std::make_shared<PendingAnswer>(m_io, std::move(reply));
    Add(std::move(job));
}

// A server command also goes through Add, so it clears out the client commands that wait: after a
// lost connection, a T 1 still queued is answered RPRT -9 and does not run after the unkey.
void PttQueue::AddOwn(PttJob job)
{
    Add(std::move(job));
}

void PttQueue::Add(PttJob job)
{
    // Made before the job is moved into the queue; the log lines of the replaced commands need it.
    const std::string by = job.Describe(m_txTimeout);
    // In place before any client that it replaces hears: that client's
    // answer may bring its next command at once, which comes after it.
    std::vector<PttJob> replaced = TakeClients();
    m_jobs.push_back(std::move(job));
    std::weak_ptr<bool> alive = m_alive;
    // Posted, so the command does not start inside the caller's own call.
    asio::post(m_io, [this, alive] {
        if (alive.lock())
            m_ready();
    });
    // Runs over a local list, so a reply may call Add again. If B replaces A and A's reply sends
    // C, C takes B's place and the loop is undisturbed.
    for (PttJob& old : replaced) {
        if (old.report)
            old.report->superseded = true;
        if (old.answer && old.answer->Give(rigctl::Rprt(rigctl::rprt::kRejected)))
            Log(LogKind::Refusal, old.Describe(m_txTimeout) + ": superseded by " + by + ", answered RPRT -9");
    }
}

void PttQueue::TimedOut(const std::shared_ptr<PendingAnswer>& answer, const std::string& what)
{
    if (answer->Answered())
        return;
    // Not started: it is dropped, so that nothing keys after the client
    // was told it failed; out of the queue before the client hears.
    const auto waiting = std::find_if(m_jobs.begin(), m_jobs.end(),
                                      [&answer](const PttJob& job) { return job.answer == answer; });
    // Noted before the erase, which makes the iterator invalid; the log text needs it afterwards.
    const bool dropped = waiting != m_jobs.end();
    if (dropped)
        m_jobs.erase(waiting);
    answer->Give(rigctl::Rprt(rigctl::rprt::kTimeout));
    Log(LogKind::PttFault, what + ": answered RPRT -5 after " + DurationText(m_answerWithin) +
                               (dropped ? " before it could start; dropped" : ", the command goes on"));
}

// The clients' commands that wait, out of the queue; the server's own stay.
std::vector<PttJob> PttQueue::TakeClients()
{
    std::deque<PttJob> kept;
    std::vector<PttJob> taken;
    for (PttJob& waiting : m_jobs) {
        if (waiting.origin == Origin::Client)
            taken.push_back(std::move(waiting));
        else
            kept.push_back(std::move(waiting));
    }
    m_jobs = std::move(kept);
    return taken;
}

// Once taken, a command is beyond the reach of TakeClients and DropKeys, while its answer timer
// runs on.
std::optional<PttJob> PttQueue::Take()
{
    if (m_jobs.empty())
        return std::nullopt;
    PttJob job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
}

// Looks at waiting commands only; one that Take has handed out is no longer counted.
bool PttQueue::KeyWaiting(std::uint64_t clientId) const
{
    return std::any_of(m_jobs.begin(), m_jobs.end(), [clientId](const PttJob& job) {
        return job.key && job.origin == Origin::Client && job.client.id == clientId;
    });
}

void PttQueue::DropKeys()
{
    std::deque<PttJob> kept;
    std::vector<PttJob> dropped;
    for (PttJob& waiting : m_jobs) {
        if (waiting.key && waiting.origin == Origin::Client)
            dropped.push_back(std::move(waiting));
        else
            kept.push_back(std::move(waiting));
    }
    // The shortened queue is in place before the replies go out.
    m_jobs = std::move(kept);
    for (PttJob& job : dropped)
        if (job.answer)
            job.answer->Give(rigctl::Rprt(rigctl::rprt::kIo));
}

} // namespace server
