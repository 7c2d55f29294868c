/*
 * Joins the queue, the key sequence, the unit's presence and the fail-safes through callbacks. A
 * command goes from SetPtt, ControlPtt or a fail-safe into the queue; Pump passes it to the
 * sequence when that rests, Finish logs and answers it, and a posted Pump fetches the next. State
 * queries use the gaps between commands, and the shutdown's own unkey comes after both. Shutdown
 * sets m_stopping first, which turns new client commands away, and ends through EndShutdown either
 * when Pump finds nothing left to unkey or when the patience timer fires.
 */
#include "server/ptt/PttSequencer.h"

#include <boost/asio/post.hpp>

#include <string>
#include <utility>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/upstream/UpstreamRig.h"

namespace server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Copied field by field, here and in Key: a setting added to SequencerSettings takes effect in
// these parts only once it is copied too.
PresenceSettings PresenceOf(const SequencerSettings& settings)
{
    PresenceSettings presence;
    presence.poll = settings.poll;
    presence.txPoll = settings.txPoll;
    presence.rescan = settings.rescan;
    presence.lostAfterPolls = settings.lostAfterPolls;
    presence.fixedPort = settings.fixedPort;
    return presence;
}

KeySettings Key(const SequencerSettings& settings)
{
    KeySettings key;
    key.lead = settings.lead;
    key.tail = settings.tail;
    key.upstreamDeadline = settings.upstreamDeadline;
    key.retryFirst = settings.retryFirst;
    key.retryMost = settings.retryMost;
    key.txTimeout = settings.txTimeout;
    return key;
}

std::string AnswerText(const rigctl::Answer& answer)
{
    return "RPRT " + std::to_string(answer.rprt);
}

} // namespace

// Members are built in the order the header declares them, and the later parts take references to
// the earlier ones. The sequence's hooks reach m_failSafes and m_alive, which are built after it,
// so they must not fire during construction.
PttSequencer::PttSequencer(asio::io_context& io, UnitWorker& unit, UpstreamRig* upstream, SequencerSettings settings)
    : m_io(io), m_settings(settings), m_upstream(upstream), m_presence(io, unit, PresenceOf(settings)),
      m_queue(io, settings.answerWithin, settings.txTimeout, [this] { Pump(); }),
      m_sequence(io, m_presence, upstream, Key(settings),
                 KeySequence::Hooks{
                     [this](const PttJob& job, rigctl::Answer answer, const std::string& outcome) {
                         Finish(job, std::move(answer), outcome);
                     },
                     [this] {
                         // Not from inside the step that ends: the next
                         // job starts from the event loop.
                         std::weak_ptr<bool> alive = m_alive;
                         asio::post(m_io, [this, alive] {
                             if (alive.lock())
                                 Pump();
                         });
                     },
                     [this] {
                         // The fail-safes go first, so that a watcher reading TxDeadline() from
                         // Changed sees their new state.
                         m_failSafes.Changed();
                         Changed();
                     }}),
      m_failSafes(io, m_sequence, m_presence, upstream, settings.txTimeout, settings.upstreamDeadline,
                  FailSafes::Hooks{[this](PttJob job) { m_queue.AddOwn(std::move(job)); },
                                   [this] { return m_queue.Empty() && !m_stopping; },
                                   [this](const Record& record) {
                                       if (m_record)
                                           m_record(record);
                                       Changed();
                                   }}),
      m_patience(io)
{
    UnitPresence::Events events;
    events.reported = [this](UnitState state, bool polled) {
        // The fail-safes hear of every report passed here, the sequence only of polled ones;
        // watchers come last, when both have reacted.
        m_failSafes.Reported(state);
        if (polled)
            m_sequence.Polled(state);
        Changed();
    };
    events.missed = [this] {
        m_sequence.Missed();
        Changed();
    };
    events.tick = [this] { m_failSafes.Tick(); };
    m_presence.SetEvents(std::move(events));
}

PttSequencer::~PttSequencer()
{
    *m_alive = false;
}

void PttSequencer::Start(const Record& left)
{
    if (m_upstream) {
        std::weak_ptr<bool> alive = m_alive;
        // Registered before the sequence starts, so that a connection made from then on is not
        // missed. Once stopping, a new link is not passed on.
        m_upstream->OnConnected([this, alive] {
            if (alive.lock() && !m_stopping)
                m_sequence.LinkUp();
        });
    }
    // The sequence learns what was left keyed before the presence starts to look for the unit.
    m_sequence.Start(left.unit, left.transceiver);
    m_presence.Start();
}

int PttSequencer::PttValue() const
{
    // What may be keyed counts: a station program must not take the
    // station for receiving while it is not known to be.
    if (m_sequence.UnitMayBeTx() || m_sequence.RigMayBeKeyed())
        return m_sequence.KeyValue();
    // Nothing keyed by this server is in doubt here, so a unit in TX was keyed from elsewhere and
    // reads as 1.
    return m_presence.State() == UnitState::Transmit ? 1 : 0;
}

void PttSequencer::SetPtt(int value, const Client& client, Reply reply)
{
    if (m_stopping) {
        // The reply is posted to keep the promise that it is never called from inside SetPtt. The
        // handler owns the answer and uses nothing of the sequencer, so it needs no m_alive check.
        auto answer = std::make_shared<PendingAnswer>(m_io, std::move(reply));
        asio::post(m_io, [answer] { answer->Give(rigctl::Rprt(rigctl::rprt::kIo)); });
        return;
    }
    m_queue.AddClient(value, client, std::move(reply));
}

void PttSequencer::ControlPtt(bool key, bool forced, const Client& client, std::shared_ptr<JobReport> report,
                              Reply reply)
{
    if (m_stopping) {
        auto answer = std::make_shared<PendingAnswer>(m_io, std::move(reply));
        asio::post(m_io, [answer] { answer->Give(rigctl::Rprt(rigctl::rprt::kIo)); });
        return;
    }
    PttJob job;
    // Key and forced together cancel each other: job.key and job.forced both come out false, which
    // leaves an ordinary unkey with value 0.
    job.key = key && !forced;
    job.value = job.key ? 1 : 0;
    job.client = client;
    job.unitOnly = true;
    job.forced = forced && !key;
    job.report = std::move(report);
    // Logged when asked, before the command has run, and while the job is still here to describe;
    // the line of its end comes from Finish.
    if (job.forced)
        Log(LogKind::Error, job.Describe(m_settings.txTimeout));
    m_queue.AddControl(std::move(job), std::move(reply));
}

// Queries wait in their own list and are served in order, one for each cycle. Pump is posted, so
// done is not called from inside this call.
void PttSequencer::AskState(std::function<void(const CycleResult&)> done)
{
    m_stateAsks.push_back(std::move(done));
    std::weak_ptr<bool> alive = m_alive;
    asio::post(m_io, [this, alive] {
        if (alive.lock())
            Pump();
    });
}

void PttSequencer::RunStateAsk()
{
    // Holds Pump back until the cycle ends, so no command starts beside it.
    m_stateRunning = true;
    std::weak_ptr<bool> alive = m_alive;
    m_presence.Cycle(UnitCommand::State, [this, alive](const CycleResult& result) {
        if (!alive.lock())
            return;
        m_stateRunning = false;
        // Taken off the list before it is called, so done may ask for another State.
        std::function<void(const CycleResult&)> done = std::move(m_stateAsks.front());
        m_stateAsks.pop_front();
        done(result);
        Pump();
    });
}

void PttSequencer::Changed()
{
    if (m_changed)
        m_changed();
}

// Starts at most one thing per call: a queued command, else a State query, else a step of the
// shutdown. It may be called at any time, since it returns at once while something runs.
void PttSequencer::Pump()
{
    // The unit has one cycle of the sequence's at a time: a State asked
    // for runs between the sequence's commands, never beside one.
    if (!m_sequence.Resting() || m_stateRunning)
        return;
    if (std::optional<PttJob> job = m_queue.Take()) {
        m_sequence.Run(std::move(*job));
        return;
    }
    if (!m_stateAsks.empty()) {
        RunStateAsk();
        return;
    }
    // Reached with an empty queue, so unkeys that were waiting when the shutdown began have been
    // run by now.
    if (!m_stopping || !m_shutdownDone)
        return;
    const KeySequence::Step step = m_sequence.Now();
    // In these steps there is nothing to unkey, so the shutdown counts as confirmed. This is also
    // where it ends after its own unkey has brought the sequence to Idle.
    if (step == KeySequence::Step::Idle || step == KeySequence::Step::Starting) {
        EndShutdown(true);
        return;
    }
    // A key from elsewhere, with the unit not possibly in TX, is not this server's to undo; the
    // shutdown ends without sending an unkey.
    if (step == KeySequence::Step::Keyed && m_sequence.KeyedElsewhere() && !m_sequence.UnitMayBeTx()) {
        EndShutdown(true);
        return;
    }
    if (!m_shutdownJobRun) {
        // Once; an owed T 0 or RX after it is retried by the sequence
        // until the patience is spent.
        m_shutdownJobRun = true;
        m_sequence.Run(OwnJob(Origin::Shutdown, false));
    }
}

void PttSequencer::Finish(const PttJob& job, rigctl::Answer answer, const std::string& outcome)
{
    ++m_completed;
    // Made before the answer is moved into Give.
    const std::string text = AnswerText(answer);
    // A fail-safe is a warning even when it took: the journal's warnings
    // show every one.
    const bool took = answer.rprt == rigctl::rprt::kOk;
    const LogKind kind = job.origin == Origin::Client ? (took ? LogKind::Ptt : LogKind::PttFault)
                                                      : (took ? LogKind::FailSafe : LogKind::FailSafeFault);
    std::string line = job.Describe(m_settings.txTimeout) + ": " + outcome + ", " +
                       DurationText(Clock::now() - job.arrived);
    // Filled in before Give, since the control client's reply may read the report as soon as it is
    // called.
    if (job.report)
        job.report->outcome = outcome;
    if (job.answer) {
        // Give fails when the time ran out first: a key that ends with RPRT 0 after that is logged
        // with the RPRT -5 its client was told.
        if (job.answer->Give(std::move(answer)))
            line += ", answered " + text;
        else
            line += " (already answered), RPRT " + std::to_string(job.answer->Given()) + " went out";
    }
    if (job.quiet)
        LogVerbose(line);
    else
        Log(kind, line);
    // Quiet retries are kept from the watcher as they are from the normal log.
    if (job.origin != Origin::Client && m_failSafe && !job.quiet)
        m_failSafe(job.Describe(m_settings.txTimeout), outcome);
    Changed();
}

void PttSequencer::ClientGone(const Client& client, bool orderly)
{
    if (orderly || m_stopping)
        return;
    // Unknown counts: a unit lost while keyed may be keyed still.
    const bool keyer = m_sequence.Keyer() == client.id && m_sequence.Now() != KeySequence::Step::Idle;
    // Three cases call for an unkey: the client keyed last, its key waits, or its key is running.
    // Without one of them, a client that drops out leaves another's TX alone.
    if (!keyer && !m_queue.KeyWaiting(client.id) && !m_sequence.RunningKeyOf(client.id))
        return;
    PttJob job = OwnJob(Origin::ConnectionLost, false, client);
    Log(LogKind::FailSafe, job.Describe(m_settings.txTimeout) + ": switching to RX");
    // Adding it also removes a key of the client's that still waits, so that key cannot run after
    // the unkey.
    m_queue.AddOwn(std::move(job));
}

// A key leaves the queue when Pump takes it, so the running one has to be asked for separately
// from the waiting one.
bool PttSequencer::HoldsKey(std::uint64_t clientId) const
{
    return m_sequence.Keyer() == clientId || m_queue.KeyWaiting(clientId) || m_sequence.RunningKeyOf(clientId);
}

void PttSequencer::Shutdown(std::function<void()> done)
{
    // Set before DropKeys answers anyone: a client that reacts with a new command at once is then
    // refused with RPRT -6 instead of being queued.
    m_stopping = true;
    m_shutdownDone = std::move(done);
    m_presence.Stop();
    m_failSafes.Stop();
    m_sequence.Stop();
    m_queue.DropKeys();
    std::weak_ptr<bool> alive = m_alive;
    m_patience.expires_after(m_settings.shutdownPatience);
    m_patience.async_wait([this, alive](const boost::system::error_code& ec) {
        // An expiry that was already due when EndShutdown cancelled the timer arrives without an
        // error; the empty m_shutdownDone stops it.
        if (ec || !alive.lock() || !m_shutdownDone)
            return;
        // The transceiver is looked at first because the unit must stay in TX while it may be
        // keyed; an unconfirmed RX is the cause only when it is not.
        if (m_sequence.RigMayBeKeyed())
            Log(LogKind::Error, "PTT shutdown: the transceiver did not confirm T 0 within " +
                                    DurationText(m_settings.shutdownPatience) +
                                    ": ending with the unit in TX; stop transmitting at the radio");
        else
            Log(LogKind::Error, "PTT shutdown: the unit did not confirm RX within " +
                                    DurationText(m_settings.shutdownPatience) + ": it may still be in TX");
        EndShutdown(false);
    });
    // Needed when the sequence already rests, as no command's end would then call Pump. If one is
    // running, this returns and the posted Pump after it carries on.
    Pump();
}

void PttSequencer::EndShutdown(bool confirmed)
{
    // Pump and the patience timer can both get here; the first clears m_shutdownDone, so done is
    // posted once.
    if (!m_shutdownDone)
        return;
    m_patience.cancel();
    m_shutdownConfirmed = confirmed;
    auto done = std::move(m_shutdownDone);
    // A moved-from std::function is not guaranteed to be empty, and the other checks rely on it
    // being so.
    m_shutdownDone = nullptr;
    asio::post(m_io, std::move(done));
}

} // namespace server
