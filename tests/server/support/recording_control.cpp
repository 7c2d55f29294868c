/*
 * Plays the station behind the control socket: it applies each command to m_station, records it,
 * and sends event and answer later through the io_context. The mutex guards the station, the
 * records and the held replies, which the test's thread reads or changes too. m_watchers has no
 * lock and belongs to the server's thread; m_watcherCount is its copy for other threads. Posted
 * handlers and watch tokens hold a weak pointer to m_alive and do nothing once the object is gone.
 * Changes to the records notify m_changed, on which WaitUntil sleeps.
 */
#include "tests/server/support/recording_control.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace servertest {

namespace asio = boost::asio;

RecordingControl::RecordingControl(asio::io_context& io) : m_io(io)
{
    m_station.unit = control::UnitReport::Rx;
    m_station.port = 3;
}

void RecordingControl::Command(const control::Request& request, const server::Client& client, AnswerDone done)
{
    control::Answer answer;
    answer.request = request.kind;
    answer.id = request.id;
    answer.outcome = control::Outcome::Done;
    std::size_t index = 0;
    std::unique_lock lock(m_mutex);
    // The command works on a copy, which is compared with the old station below before it replaces
    // it.
    control::Station station = m_station;
    switch (request.kind) {
    case control::RequestKind::Key:
        station.unit = control::UnitReport::Tx;
        station.keyed = control::Keyer{client.address, client.protocol, control::UtcText(0), 0};
        break;
    case control::RequestKind::ForceRx:
        // A refusal leaves the copy as it was, so it causes no event; a confirmed request falls
        // through and acts as an unkey.
        if (!request.confirmed) {
            answer.outcome = control::Outcome::Refused;
            answer.reason = "not confirmed";
            break;
        }
        [[fallthrough]];
    case control::RequestKind::Unkey:
        station.unit = control::UnitReport::Rx;
        station.keyed.reset();
        break;
    default:
        break;
    }
    answer.unit = station.unit;
    answer.port = station.port;
    answer.reply = {'S', station.unit == control::UnitReport::Tx ? 'T' : 'R', 'T', 0};
    answer.read = 4;
    answer.messages = {"cycle of " + client.Label()};
    // The place this command gets in m_asked. Entries are never removed, so the index stays right
    // even if the answer is held while others arrive.
    index = m_asked.size();
    m_asked.push_back({client, request, {}});
    // Compares whether someone has keyed, not who, so a repeated key in TX tells the watchers
    // nothing.
    const bool changed = station.unit != m_station.unit || station.keyed.has_value() != m_station.keyed.has_value();
    // Stored before the reply runs: Now() gives the new station at once, even while the event and
    // the answer are held.
    m_station = station;
    // Watchers hear of the change before the client gets its answer. The station is captured by
    // value, so the event shows it as this command left it, whatever later commands do.
    auto reply = [this, index, answer, done = std::move(done), changed, station]() mutable {
        if (changed) {
            control::Event event;
            event.kind = control::EventKind::State;
            event.time = control::UtcText(control::UnixMillisecondsNow());
            event.station = station;
            Tell(event);
        }
        Answer(index, std::move(answer), std::move(done));
    };
    if (m_holding) {
        m_held.push_back(std::move(reply));
        m_changed.notify_all();
        return;
    }
    lock.unlock();
    m_changed.notify_all();
    // Never from inside Command.
    asio::post(m_io, [alive = std::weak_ptr<int>(m_alive), reply = std::move(reply)]() mutable {
        if (!alive.expired())
            reply();
    });
}

void RecordingControl::Answer(std::size_t index, control::Answer answer, AnswerDone done)
{
    {
        // Locked just for the record: done runs without the mutex, so it may call back into this
        // object without a deadlock.
        std::lock_guard lock(m_mutex);
        m_asked[index].answer = answer;
    }
    m_changed.notify_all();
    done(std::move(answer));
}

control::Station RecordingControl::Now() const
{
    std::lock_guard lock(m_mutex);
    return m_station;
}

std::shared_ptr<void> RecordingControl::Watch(EventSink sink)
{
    // Numbers are not reused, so the end of an old watch cannot remove a newer one.
    const int id = ++m_lastWatcher;
    m_watchers.emplace(id, std::move(sink));
    {
        std::lock_guard lock(m_mutex);
        m_watcherCount = m_watchers.size();
    }
    m_changed.notify_all();
    // A token that holds no pointer, as the interface allows: only its
    // end means anything.
    return std::shared_ptr<void>(nullptr, [this, id, alive = std::weak_ptr<int>(m_alive)](void*) {
        // The token may outlive this object; its members must not be touched then.
        if (alive.expired())
            return;
        m_watchers.erase(id);
        {
            std::lock_guard lock(m_mutex);
            m_watcherCount = m_watchers.size();
        }
        m_changed.notify_all();
    });
}

void RecordingControl::ClientGone(const server::Client& client, bool orderly)
{
    {
        std::lock_guard lock(m_mutex);
        m_left.push_back({client, orderly});
    }
    m_changed.notify_all();
}

void RecordingControl::Emit(control::Event event)
{
    asio::post(m_io, [this, alive = std::weak_ptr<int>(m_alive), event = std::move(event)] {
        if (!alive.expired())
            Tell(event);
    });
}

void RecordingControl::Tell(const control::Event& event)
{
    // A sink may end its own watch, or another's.
    const std::map<int, EventSink> watchers = m_watchers;
    // Walks the copy but checks the live map: a watch ended by an earlier sink gets nothing more,
    // and one begun during the round starts with the next event.
    for (const auto& [id, sink] : watchers)
        if (m_watchers.contains(id))
            sink(event);
}

void RecordingControl::Hold()
{
    std::lock_guard lock(m_mutex);
    m_holding = true;
}

void RecordingControl::ReleaseHeld()
{
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(m_mutex);
        m_holding = false;
        // Taken out under the lock and posted after it, in the order the commands came; the
        // replies need the same mutex when they run.
        held = std::move(m_held);
        m_held.clear();
    }
    for (std::function<void()>& reply : held)
        asio::post(m_io, [alive = std::weak_ptr<int>(m_alive), reply = std::move(reply)]() mutable {
            if (!alive.expired())
                reply();
        });
}

std::vector<RecordingControl::Asked> RecordingControl::Commands() const
{
    std::lock_guard lock(m_mutex);
    return m_asked;
}

std::vector<RecordingControl::Gone> RecordingControl::Left() const
{
    std::lock_guard lock(m_mutex);
    return m_left;
}

std::size_t RecordingControl::Watchers() const
{
    std::lock_guard lock(m_mutex);
    return m_watcherCount;
}

bool RecordingControl::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Called without the mutex, because the accessors lock it themselves. Asking before
        // looking at the clock means that even a timeout of zero checks once.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // The condition reads through the accessors, which lock: it is
        // asked again at each change, and at least every 20 ms.
        std::unique_lock lock(m_mutex);
        // A change between the check above and this wait wakes nobody; the limit of 20 ms keeps
        // such a miss short.
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

} // namespace servertest
