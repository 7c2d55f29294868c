/*
 * Carries commands from control clients to the PTT sequencer and turns what comes back into
 * protocol answers, and publishes the station's changes to watchers. A command's callback starts
 * from the station as it is at that moment, then lays the unit's cycle over it. Changes take
 * another path: the sequencer's hook posts one check, which compares a fresh snapshot with the
 * last one published and sends events only for a difference. Posted handlers and sequencer
 * callbacks hold a weak pointer to m_alive and do nothing with this object once it is gone. There
 * is no locking, so all of it relies on running on the event loop's thread.
 */
#include "server/control/SequencerControl.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "server/app/Log.h"
#include "server/ptt/PttSequencer.h"
#include "server/upstream/UpstreamRig.h"

namespace server {

namespace asio = boost::asio;
using control::Outcome;
using control::RequestKind;
using control::UnitReport;

namespace {

// There is no default case, so a compiler can warn when a state is added; Unknown and any value
// outside the list end at the last return.
UnitReport Report(UnitState state)
{
    switch (state) {
    case UnitState::Receive:
        return UnitReport::Rx;
    case UnitState::Transmit:
        return UnitReport::Tx;
    case UnitState::Other:
        return UnitReport::Neither;
    case UnitState::Unknown:
        break;
    }
    return UnitReport::Unknown;
}

std::int64_t UnixMilliseconds(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// The same station, but for the running times.
bool SameStation(const control::Station& a, const control::Station& b)
{
    // Works on copies, so the running times can be zeroed without touching the snapshots. With
    // forMs 1200 in one and 1700 in the other the two are equal; a different since still tells
    // them apart. A new field that counts by itself must be zeroed here too, or each check would
    // publish a state event.
    control::Station left = a;
    control::Station right = b;
    for (control::Station* each : {&left, &right}) {
        if (each->keyed)
            each->keyed->forMs = 0;
        if (each->txTimeout)
            each->txTimeout->inMs = 0;
    }
    return control::ToJson(left) == control::ToJson(right);
}

// The cycle's outcome as the direct way would have met it.
Outcome CycleOutcome(const CycleResult& cycle)
{
    // NoUnit covers two cases that the port separates: with port 4 the result is SetupFailed, with
    // port 0 it is NoUnit.
    switch (cycle.outcome) {
    case CycleResult::Outcome::Reported:
        return Outcome::Done;
    case CycleResult::Outcome::NoAnswer:
        return Outcome::NoReply;
    case CycleResult::Outcome::NoUnit:
        break;
    }
    // A port the server has but could not open is the direct way's
    // "Setup failed"; no port at all is no unit.
    return cycle.port != 0 ? Outcome::SetupFailed : Outcome::NoUnit;
}

// Overwrites the outcome and messages, but port and reason only where the cycle has them, so the
// caller's earlier values stay otherwise.
void AddCycle(control::Answer& answer, const CycleResult& cycle)
{
    answer.outcome = CycleOutcome(cycle);
    if (cycle.port != 0)
        answer.port = cycle.port;
    if (cycle.outcome == CycleResult::Outcome::Reported) {
        answer.reply.assign(cycle.reply.begin(), cycle.reply.end());
        answer.read = cycle.replyBytes;
    } else if (cycle.outcome == CycleResult::Outcome::NoAnswer) {
        // No answer is shown as four zero bytes with read 0; read is what tells this from a reply
        // that really held zeros.
        answer.reply = {0, 0, 0, 0};
        answer.read = 0;
    }
    answer.messages = cycle.messages;
    if (!cycle.error.empty())
        answer.reason = cycle.error;
}

} // namespace

SequencerControl::SequencerControl(asio::io_context& io, PttSequencer& ptt, UpstreamRig* upstream)
    : m_io(io), m_ptt(ptt), m_upstream(upstream)
{
    // The hooks capture this, so the destructor must take them out again before the sequencer can
    // call them.
    m_ptt.OnChanged([this] { Changed(); });
    m_ptt.OnFailSafe([this](const std::string& reason, const std::string& outcome) {
        control::Event event;
        event.kind = control::EventKind::FailSafe;
        event.time = control::UtcText(control::UnixMillisecondsNow());
        event.reason = reason;
        event.outcome = outcome;
        std::weak_ptr<bool> alive = m_alive;
        // After the state check that the same step may have asked for.
        Changed();
        asio::post(m_io, [this, alive, event] {
            if (alive.lock())
                Publish(event);
        });
    });
    // The starting point for Check: a station unchanged since construction makes no state event,
    // nor a lost or found one.
    m_last = Now();
    m_present = m_ptt.Presence().Known() && !m_ptt.Presence().Lost() && m_ptt.State() != UnitState::Unknown;
}

// The callbacks test whether m_alive still exists, not the bool's value. It is the last member and
// so the first destroyed, which means a watch token released later no longer touches m_watchers.
SequencerControl::~SequencerControl()
{
    *m_alive = false;
    m_ptt.OnChanged(nullptr);
    m_ptt.OnFailSafe(nullptr);
}

control::Station SequencerControl::Now() const
{
    control::Station station;
    const UnitPresence& presence = m_ptt.Presence();
    station.unit = Report(presence.State());
    // A known presence with port 0 leaves the port unset, so that 0 never goes out as a port
    // number.
    if (presence.Known() && presence.Port() != 0)
        station.port = presence.Port();

    const KeySequence& sequence = m_ptt.Sequence();
    const auto now = std::chrono::system_clock::now();
    if (const std::optional<Client> keyer = sequence.KeyerClient()) {
        control::Keyer keyed;
        keyed.by = keyer->address;
        keyed.protocol = keyer->protocol;
        keyed.since = control::UtcText(UnixMilliseconds(sequence.KeyedSince()));
        keyed.forMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - sequence.KeyedSince()).count();
        station.keyed = keyed;
    } else if (sequence.KeyedElsewhere()) {
        // Keyed at the transceiver itself: no client and no start time are at hand, so since is
        // empty and forMs 0.
        station.keyed = control::Keyer{"the transceiver", "transceiver", "", 0};
    }

    // A transceiver this server does not key (--rig-ptt NONE): its link
    // and frequency, its PTT unknown.
    if (m_ptt.HasTransceiver() || m_upstream) {
        control::Transceiver rig;
        rig.link = m_upstream && m_upstream->Connected();
        using Step = KeySequence::Step;
        // TX and RX are claimed only when the sequence is sure. A unit-only key, in step Keyed
        // with RigMayBeKeyed false, gives RX; RigMayBeKeyed true in a step other than Keyed gives
        // unknown, as does Starting, unless it was keyed elsewhere.
        const Step step = sequence.Now();
        if (!m_ptt.HasTransceiver())
            rig.ptt = "unknown";
        else if (sequence.KeyedElsewhere() || (step == Step::Keyed && sequence.RigMayBeKeyed()))
            rig.ptt = "TX";
        else if (!sequence.RigMayBeKeyed() && step != Step::Starting)
            rig.ptt = "RX";
        else
            rig.ptt = "unknown";
        rig.frequency = m_frequency;
        station.transceiver = rig;
    }

    // The deadline is on the steady clock, so it is carried over to wall time through what is
    // left: 5000 ms left at wall time 1000000 is stored as 1005000. A later look with 3999 ms left
    // at 1001000 would give 1004999, but the stored value is used until the steady deadline itself
    // changes.
    if (const auto deadline = m_ptt.TxDeadline()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        // The wall-clock deadline is fixed when first seen: worked out anew
        // at every look, it would move by a millisecond to and fro, and
        // each poll would make a state event.
        if (!m_deadline || m_deadline->first != *deadline)
            m_deadline.emplace(*deadline, UnixMilliseconds(now) + left.count());
        control::TxTimeout timeout;
        // A deadline already passed but not yet acted on reads as 0, not as a negative time.
        timeout.inMs = std::max<std::int64_t>(0, left.count());
        timeout.deadline = control::UtcText(m_deadline->second);
        station.txTimeout = timeout;
    }
    return station;
}

void SequencerControl::Changed()
{
    // Many changes in one step make one check, after the step.
    if (m_checkPosted)
        return;
    m_checkPosted = true;
    std::weak_ptr<bool> alive = m_alive;
    asio::post(m_io, [this, alive] {
        if (!alive.lock())
            return;
        // Cleared before Check, so that a change made while the events go out, by a sink's own
        // command for instance, posts another check and is not lost.
        m_checkPosted = false;
        Check();
    });
}

void SequencerControl::Check()
{
    const control::Station now = Now();
    const std::string time = control::UtcText(control::UnixMillisecondsNow());
    const UnitPresence& presence = m_ptt.Presence();
    const bool present = presence.Known() && !presence.Lost() && presence.State() != UnitState::Unknown;
    if (present != m_present) {
        control::Event event;
        event.kind = present ? control::EventKind::Found : control::EventKind::Lost;
        event.time = time;
        // A lost unit is reported with the port it was last seen on, remembered below by each
        // check that found it present.
        const int port = present ? presence.Port() : m_presentPort;
        if (port != 0)
            event.port = port;
        m_present = present;
        Publish(event);
    }
    if (present)
        m_presentPort = presence.Port();
    // Presence is handled before this return, so lost and found go out ahead of the state event,
    // and even when the station compares equal.
    if (m_last && SameStation(*m_last, now))
        return;
    m_last = now;
    control::Event event;
    event.kind = control::EventKind::State;
    event.time = time;
    event.station = now;
    Publish(event);
}

// Goes through a copy of the list: a watcher added by a sink misses the event in hand, and one
// removed by an earlier sink is skipped through its removed flag.
void SequencerControl::Publish(const control::Event& event)
{
    // A sink may add or remove watchers, its own among them.
    const std::list<std::shared_ptr<Watcher>> watchers = m_watchers;
    for (const std::shared_ptr<Watcher>& watcher : watchers)
        if (!watcher->removed)
            watcher->sink(event);
}

std::shared_ptr<void> SequencerControl::Watch(EventSink sink)
{
    auto watcher = std::make_shared<Watcher>();
    watcher->sink = std::move(sink);
    m_watchers.push_back(watcher);
    std::weak_ptr<bool> alive = m_alive;
    // The token's end removes the watcher, should this still be alive. It
    // points at the watcher (without owning it), so that a holder can test
    // it for "watching".
    return std::shared_ptr<void>(watcher.get(), [this, alive, watcher](void*) {
        // The flag is set even when this is gone or a Publish is under way, as that one's copy of
        // the list still holds the watcher.
        watcher->removed = true;
        if (alive.lock())
            m_watchers.remove(watcher);
    });
}

void SequencerControl::ClientGone(const Client& client, bool orderly)
{
    m_ptt.ClientGone(client, orderly);
}

void SequencerControl::NoteFrequency(std::int64_t hertz)
{
    // An empty m_frequency equals no number, so the first frequency noted always counts as a
    // change.
    if (m_frequency == hertz)
        return;
    m_frequency = hertz;
    Changed();
}

control::Answer SequencerControl::StationAnswer(const control::Request& request) const
{
    control::Answer answer;
    answer.request = request.kind;
    answer.id = request.id;
    const control::Station now = Now();
    answer.unit = now.unit;
    answer.port = now.port;
    return answer;
}

control::Answer SequencerControl::Answered(const control::Request& request, int rprt, const JobReport& report) const
{
    control::Answer answer = StationAnswer(request);
    answer.reason = report.outcome;
    if (report.cycle) {
        AddCycle(answer, *report.cycle);
        // Puts back the sequencer's outcome text, which AddCycle replaces when the cycle has an
        // error.
        answer.reason = report.outcome;
        // What the unit replied to this very command is what it reports.
        if (report.cycle->outcome == CycleResult::Outcome::Reported)
            answer.unit = control::UnitFromByte(report.cycle->state);
        // The unit did as asked, yet the command failed after it (a key
        // undone as the server stops): it does not stay so, and the
        // answer must not say it did.
        const bool asked = request.kind == RequestKind::Key ? answer.unit == UnitReport::Tx
                                                            : answer.unit == UnitReport::Rx;
        if (rprt != rigctl::rprt::kOk && asked && answer.outcome == Outcome::Done) {
            answer.outcome = m_ptt.Stopping() ? Outcome::Stopping : Outcome::Failed;
            // The reply's TX or RX no longer holds here, so the unit is read afresh from the
            // station.
            answer.unit = Now().unit;
        }
        return answer;
    }
    // Without a cycle the first match decides, so the order counts: a superseded command is named
    // so whatever its rprt, and an unkey that fails while the server stops is Stopping, not
    // KeptInTx.
    if (report.superseded) {
        // Replaced before it started (a later command took its place).
        answer.outcome = Outcome::Superseded;
        if (answer.reason.empty())
            answer.reason = "superseded by a later command";
    } else if (rprt == rigctl::rprt::kOk) {
        answer.outcome = Outcome::Done;
    } else if (m_ptt.Stopping()) {
        answer.outcome = Outcome::Stopping;
    } else if (request.kind == RequestKind::Unkey && m_ptt.TransceiverMayBeKeyed()) {
        answer.outcome = Outcome::KeptInTx;
    } else if (!m_ptt.Presence().Known()) {
        answer.outcome = Outcome::NoUnit;
    } else {
        answer.outcome = Outcome::Failed;
    }
    return answer;
}

void SequencerControl::Command(const control::Request& request, const Client& client, AnswerDone done)
{
    std::weak_ptr<bool> alive = m_alive;
    switch (request.kind) {
    case RequestKind::Key:
    case RequestKind::Unkey:
    case RequestKind::ForceRx: {
        if (request.kind == RequestKind::ForceRx && !request.confirmed) {
            Log(LogKind::Refusal, "PTT " + client.Label() + " asked for a forced RX without the operator's "
                                  "confirmation that the transceiver is not transmitting: refused");
            control::Answer answer = StationAnswer(request);
            answer.outcome = Outcome::Refused;
            answer.reason = "a forced RX needs the operator's confirmation that the transceiver is not transmitting";
            // Posted, since done must not run inside Command. The handler uses nothing of this
            // object, so it needs no test of m_alive.
            asio::post(m_io, [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
            return;
        }
        // Shared between the sequencer, which gets it with the command, and the callback, which
        // reads it only when the command has ended.
        auto report = std::make_shared<JobReport>();
        m_ptt.ControlPtt(request.kind == RequestKind::Key, request.kind == RequestKind::ForceRx, client, report,
                         [this, alive, request, report, done = std::move(done)](rigctl::Answer rprt) mutable {
                             if (!alive.lock())
                                 return;
                             done(Answered(request, rprt.rprt, *report));
                         });
        return;
    }
    case RequestKind::State:
        m_ptt.AskState([this, alive, request, done = std::move(done)](const CycleResult& cycle) mutable {
            if (!alive.lock())
                return;
            control::Answer answer = StationAnswer(request);
            AddCycle(answer, cycle);
            // Only a reported cycle replaces the unit and reason; otherwise the unit stays as the
            // station last knew it, and the outcome tells why there is no reply.
            if (cycle.outcome == CycleResult::Outcome::Reported) {
                answer.unit = control::UnitFromByte(cycle.state);
                answer.reason = "unit reported " + std::string(control::UnitText(answer.unit));
            }
            done(std::move(answer));
        });
        return;
    case RequestKind::Watch:
    case RequestKind::Goodbye:
        break;
    }
    // The front end's own requests: answered as done, nothing to do here.
    control::Answer answer = StationAnswer(request);
    asio::post(m_io, [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

} // namespace server
