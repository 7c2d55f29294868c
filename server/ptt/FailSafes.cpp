/*
 * Follows the key sequence, the unit's replies and the transceiver's own PTT, and queues a job
 * when TX must end or begin. Reported and Changed open and close a spell of TX; its timer leads to
 * TimeOut, which queues the unkey. Tick asks the transceiver, and the answer may queue a key or a
 * release. Changed also sets the poll rate and passes on the key record. Callbacks hold only a
 * weak pointer to m_alive, so one that runs after destruction touches nothing.
 */
#include "server/ptt/FailSafes.h"

#include <string>
#include <string_view>
#include <utility>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/upstream/UpstreamRig.h"

namespace server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

FailSafes::FailSafes(asio::io_context& io, KeySequence& sequence, UnitPresence& unit, UpstreamRig* upstream,
                     std::chrono::milliseconds txTimeout, std::chrono::milliseconds upstreamDeadline, Hooks hooks)
    : m_io(io), m_sequence(sequence), m_unit(unit), m_upstream(upstream), m_txTimeout(txTimeout),
      m_upstreamDeadline(upstreamDeadline), m_hooks(std::move(hooks)), m_txTimer(io)
{
}

FailSafes::~FailSafes()
{
    *m_alive = false;
}

void FailSafes::Stop()
{
    m_stopped = true;
    m_txTimer.cancel();
}

void FailSafes::Reported(UnitState state)
{
    // An RX reply while the sequence still holds that the unit may be in TX does not end the
    // spell: the clock runs on from its first TX.
    if (state == UnitState::Transmit) {
        StartTxClock();
    } else if (state == UnitState::Receive && !m_sequence.UnitMayBeTx()) {
        m_txSince.reset();
        m_timedOut = false;
        m_txTimer.cancel();
    }
}

void FailSafes::Changed()
{
    // When the unit may no longer be in TX but its last known state is not RX, neither branch runs
    // and the spell stays open.
    if (m_sequence.UnitMayBeTx()) {
        StartTxClock();
    } else if (m_unit.State() == UnitState::Receive) {
        m_txSince.reset();
        m_timedOut = false;
        m_txTimer.cancel();
    }
    // A key made after the time-out while no reply has shown RX since is
    // the same continuous TX, past its limit already.
    const KeySequence::Step step = m_sequence.Now();
    if (m_timedOut && (step == KeySequence::Step::UnitOwed || step == KeySequence::Step::RigOwed))
        m_unkeyRested = true; // the time-out's unkey ended without RX
    const bool keyedAgain = step == KeySequence::Step::Keyed && !m_sequence.KeyedElsewhere();
    // The timer cannot catch this key: it has fired, and StartTxClock returns while m_txSince is
    // set. m_unkeyRested keeps the key that timed out from counting as a new one, and m_wasKeyed
    // lets one key fire once. So time-out, unkey resting at UnitOwed, then a client's key gives a
    // second TimeOut at once.
    if (m_timedOut && m_unkeyRested && m_txSince && keyedAgain && !m_wasKeyed)
        TimeOut();
    m_wasKeyed = keyedAgain;
    const bool keyed = m_sequence.UnitMayBeTx() || m_sequence.RigMayBeKeyed();
    m_unit.FastPoll(keyed || m_unit.State() == UnitState::Transmit);
    Record now;
    now.unit = m_sequence.UnitMayBeTx() && !m_sequence.KeyedElsewhere();
    now.transceiver = m_sequence.RigMayBeKeyed() && !m_sequence.KeyedElsewhere();
    now.port = m_unit.Port();
    // With nothing keyed the port is dropped, so a change of port alone is no new record.
    if (!now.unit && !now.transceiver)
        now.port = 0;
    if (m_recorded && *m_recorded == now)
        return;
    m_recorded = now;
    if (m_hooks.record)
        m_hooks.record(now);
}

void FailSafes::StartTxClock()
{
    // A running spell keeps its first start time, however often TX is reported. A limit of zero or
    // less turns the time-out off.
    if (m_txSince || m_txTimeout.count() <= 0 || m_stopped)
        return;
    m_txSince = Clock::now();
    std::weak_ptr<bool> alive = m_alive;
    m_txTimer.expires_after(m_txTimeout);
    m_txTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (!ec && alive.lock())
            TimeOut();
    });
}

void FailSafes::TimeOut()
{
    if (m_stopped)
        return;
    m_timedOut = true;
    m_unkeyRested = false;
    PttJob job = OwnJob(Origin::TxTimeout, false);
    Log(LogKind::FailSafe, job.Describe(m_txTimeout) + ": switching to RX");
    m_hooks.enqueue(std::move(job));
}

void FailSafes::Tick()
{
    // One question at a time: while an answer is outstanding, further ticks are skipped.
    if (!m_upstream || m_stopped || m_asking || !m_upstream->Connected())
        return;
    const KeySequence::Step step = m_sequence.Now();
    if (step == KeySequence::Step::Idle || (step == KeySequence::Step::Keyed && m_sequence.KeyedElsewhere()))
        AskTransceiver();
}

void FailSafes::AskTransceiver()
{
    m_asking = true;
    std::weak_ptr<bool> alive = m_alive;
    const rigctl::AnswerShape oneLine{rigctl::AnswerShape::Kind::Lines, 1};
    m_upstream->Send("t", oneLine, m_upstreamDeadline, [this, alive](UpstreamRig::Result result) {
        if (!alive.lock())
            return;
        // Cleared before the checks below, or one failed answer would end the watch for good.
        m_asking = false;
        if (!result.ok || m_stopped || !m_hooks.quiet())
            return;
        std::string_view line = result.answer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        const std::optional<int> ptt = ParseInteger<int>(line);
        if (!ptt)
            return; // an RPRT: this transceiver does not tell
        // Read afresh, as the sequence may have moved on since the question was sent. A nonzero
        // answer counts only in Idle, so TX already taken up as keyed elsewhere is not queued
        // again at each poll.
        const KeySequence::Step step = m_sequence.Now();
        if (*ptt != 0 && step == KeySequence::Step::Idle) {
            Log(LogKind::Error, "PTT fail-safe: the transceiver reports TX (t answered " + std::string(line) +
                                    ") that no client asked for: switching the unit to TX at once");
            m_hooks.enqueue(OwnJob(Origin::KeyedElsewhere, true));
        } else if (*ptt == 0 && step == KeySequence::Step::Keyed && m_sequence.KeyedElsewhere()) {
            m_hooks.enqueue(OwnJob(Origin::ReleasedElsewhere, false));
        }
    });
}

} // namespace server
