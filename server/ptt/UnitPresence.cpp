/*
 * Runs key cycles, scans and State polls on one unit worker, one at a time, all through Pump. A
 * request or timer queues a cycle or sets a due flag and calls Pump, which does nothing while
 * m_busy is set; each completion clears that flag, updates the state and pumps again. Waiting
 * cycles go before a due scan, and a scan before a poll. Callbacks hold a weak m_alive, so one
 * arriving after destruction returns before touching the object.
 */
#include "server/ptt/UnitPresence.h"

#include <boost/asio/post.hpp>

#include <string>
#include <utility>

#include "link/UnitProtocol.h"
#include "server/app/Log.h"
#include "server/app/Text.h"

namespace server {

namespace asio = boost::asio;
using std::chrono::milliseconds;

const char* UnitStateName(UnitState state)
{
    switch (state) {
    case UnitState::Receive:
        return "RX";
    case UnitState::Transmit:
        return "TX";
    case UnitState::Other:
        return "neither RX nor TX";
    case UnitState::Unknown:
        break;
    }
    return "unknown";
}

UnitState StateFromByte(unsigned char state)
{
    if (state == protocol::kStateReceive)
        return UnitState::Receive;
    if (state == protocol::kStateTransmit)
        return UnitState::Transmit;
    return UnitState::Other;
}

UnitPresence::UnitPresence(asio::io_context& io, UnitWorker& unit, PresenceSettings settings)
    : m_io(io), m_unit(unit), m_settings(settings), m_pollTimer(io), m_scanTimer(io)
{
}

UnitPresence::~UnitPresence()
{
    *m_alive = false;
}

void UnitPresence::Start()
{
    if (m_settings.fixedPort) {
        // A fixed port counts as known before any reply, so cycles may run at once.
        m_known = true;
        m_pollDue = m_settings.poll.count() > 0; // learn the state at once
    } else {
        m_scanDue = true;
    }
    Pump();
}

void UnitPresence::Stop()
{
    // A scan or poll under way may still set a due flag when it ends; m_stopped keeps Pump and the
    // Arm methods from acting on it.
    m_stopped = true;
    m_pollDue = false;
    m_scanDue = false;
    m_pollTimer.cancel();
    m_scanTimer.cancel();
}

void UnitPresence::Cycle(UnitCommand command, UnitWorker::CommandDone done)
{
    m_cycles.emplace_back(command, std::move(done));
    Pump();
}

void UnitPresence::FastPoll(bool on)
{
    if (on == m_fast)
        return;
    m_fast = on;
    // A slow poll's timer may be most of a second away.
    if (on && !m_pollDue)
        ArmPoll();
}

milliseconds UnitPresence::PollEvery() const
{
    // Polls off (--poll 0) are off in TX too.
    if (m_fast && m_settings.poll.count() > 0 && m_settings.txPoll.count() > 0 && m_settings.txPoll < m_settings.poll)
        return m_settings.txPoll;
    // With poll at 1000 ms and txPoll at 150, fast polling gives 150; a txPoll of 2000 would be
    // slower, so 1000 stays.
    return m_settings.poll;
}

void UnitPresence::Pump()
{
    if (m_busy)
        return;
    // Without a known unit, cycles fail rather than wait for a scan. The failure is posted, so
    // done never runs inside the caller's own Cycle call.
    while (!m_cycles.empty() && !m_known) {
        CycleResult none;
        none.error = "no unit known";
        asio::post(m_io, [done = std::move(m_cycles.front().second), none] { done(none); });
        m_cycles.pop_front();
    }
    if (!m_cycles.empty()) {
        auto [command, done] = std::move(m_cycles.front());
        m_cycles.pop_front();
        m_busy = true;
        std::weak_ptr<bool> alive = m_alive;
        m_unit.Command(command, [this, alive, done = std::move(done)](const CycleResult& result) {
            if (!alive.lock())
                return;
            // Cleared before the callbacks, so a Cycle called from done can start at once, ahead
            // of a due poll; the Pump below then finds m_busy set and returns.
            m_busy = false;
            Take(result, false);
            if (result.outcome == CycleResult::Outcome::Reported && m_events.reported)
                m_events.reported(m_state, false);
            done(result);
            Pump();
        });
        return;
    }
    if (m_stopped)
        return;
    if (m_scanDue) {
        m_scanDue = false;
        RunScan();
        return;
    }
    if (m_pollDue) {
        m_pollDue = false;
        RunPoll();
    }
}

void UnitPresence::RunPoll()
{
    // The unit was lost after this poll was armed. Returning without ArmPoll ends the polling
    // until a scan finds a unit.
    if (!m_known)
        return;
    m_busy = true;
    ++m_polls;
    std::weak_ptr<bool> alive = m_alive;
    m_unit.Command(UnitCommand::State, [this, alive](const CycleResult& result) {
        if (!alive.lock())
            return;
        m_busy = false;
        Take(result, true);
        // The interval counts from a poll's end: polls lasting 40 ms at a 150 ms interval start
        // about 190 ms apart.
        ArmPoll();
        if (result.outcome == CycleResult::Outcome::Reported) {
            if (m_events.reported)
                m_events.reported(m_state, true);
        } else if (m_events.missed) {
            m_events.missed();
        }
        if (m_events.tick)
            m_events.tick();
        Pump();
    });
}

void UnitPresence::RunScan()
{
    m_busy = true;
    std::weak_ptr<bool> alive = m_alive;
    m_unit.Scan([this, alive](std::optional<int> found) {
        if (!alive.lock())
            return;
        m_busy = false;
        if (found) {
            m_known = true;
            m_port = *found;
            m_lost = false;
            m_missedPolls = 0;
            m_reportedNoUnit = false;
            Log(LogKind::Info, "unit found on Com" + std::to_string(*found));
            m_pollDue = true;
        } else {
            // Logged once per search, not at each rescan; finding a unit resets it.
            if (!m_reportedNoUnit)
                Log(LogKind::Error, "no unit answers on Com1 to Com16; looking again every " +
                                        DurationText(m_settings.rescan));
            m_reportedNoUnit = true;
            ArmScan(m_settings.rescan);
        }
        Pump();
    });
}

void UnitPresence::Take(const CycleResult& result, bool fromPoll)
{
    if (result.port != 0)
        m_port = result.port;
    if (result.outcome != CycleResult::Outcome::Reported) {
        // Only polls count as misses. With lostAfterPolls at 3, the first two return here and the
        // third goes on; once m_lost is set, the loss is not logged again.
        if (!fromPoll || m_lost || ++m_missedPolls < m_settings.lostAfterPolls)
            return;
        m_lost = true;
        Log(LogKind::Error, "unit on Com" + std::to_string(m_port) + " lost: " + std::to_string(m_missedPolls) +
                                " polls without an answer");
        m_state = UnitState::Unknown;
        if (!m_settings.fixedPort) {
            m_known = false;
            m_unit.Forget();
            ArmScan(m_settings.rescan);
        }
        return;
    }
    if (m_lost)
        Log(LogKind::Info, "unit on Com" + std::to_string(m_port) + " answers again");
    m_lost = false;
    m_missedPolls = 0;
    const UnitState state = StateFromByte(result.state);
    // Only a change found by a poll is logged, not one a key cycle brought about; the first reply
    // after Unknown is no change.
    if (fromPoll && state != m_state && m_state != UnitState::Unknown)
        Log(LogKind::Ptt, "unit on Com" + std::to_string(m_port) + " now reports " + UnitStateName(state));
    m_state = state;
}

void UnitPresence::ArmPoll()
{
    // Read anew at each arming, so a FastPoll change takes effect here. Setting the timer again
    // cancels a pending wait, whose handler then returns on its error.
    const milliseconds every = PollEvery();
    if (every.count() <= 0 || m_stopped)
        return;
    std::weak_ptr<bool> alive = m_alive;
    m_pollTimer.expires_after(every);
    m_pollTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (ec || !alive.lock())
            return;
        m_pollDue = true;
        Pump();
    });
}

void UnitPresence::ArmScan(milliseconds after)
{
    if (m_stopped)
        return;
    std::weak_ptr<bool> alive = m_alive;
    m_scanTimer.expires_after(after);
    m_scanTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (ec || !alive.lock())
            return;
        m_scanDue = true;
        Pump();
    });
}

} // namespace server
