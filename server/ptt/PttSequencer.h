// The one PTT of the station: what every client's PTT command does to the
// unit, and to the transceiver's own rigctld when there is one.
//
// All clients of both protocols share one state, the state the unit last
// reported: from every command's reply and from a State query every poll.
// The parts:
//   - PttQueue: the commands in order, each client answered within 150 ms;
//   - UnitPresence: where the unit is, what it reported, the polls;
//   - KeySequence: the order of unit and transceiver, as a state machine;
//   - FailSafes: the TX time-out, the transceiver's watch, the key record.
// This class joins them, and adds the fail-safes of clients that went away
// and of the shutdown.
//
// Keying answers RPRT 0 only when the unit's reply reports TX and, with a
// transceiver, the transceiver answered RPRT 0: another state is RPRT -9,
// no reply RPRT -5, no unit (or no transceiver) RPRT -6.
//
// Lives on the server's event thread; the unit worker's completions come
// back to it there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "server/ptt/FailSafes.h"
#include "server/ptt/KeySequence.h"
#include "server/ptt/PttQueue.h"
#include "server/ptt/UnitPresence.h"
#include "server/rigctl/Rigctl.h"
#include "server/station/Station.h"
#include "server/unit/UnitWorker.h"

namespace server {

class UpstreamRig;

struct SequencerSettings {
    std::chrono::milliseconds answerWithin{150};
    std::chrono::milliseconds lead{20};
    std::chrono::milliseconds tail{20};
    std::chrono::milliseconds txTimeout{std::chrono::seconds(300)}; // 0: off
    std::chrono::milliseconds poll{std::chrono::seconds(1)};       // 0: off
    // The poll while the unit is or may be in TX: a unit that leaves TX
    // behind the server's back is seen within it.
    std::chrono::milliseconds txPoll{150};
    std::chrono::milliseconds rescan{std::chrono::seconds(5)};
    int lostAfterPolls = 3;
    // How long the transceiver may take to answer a PTT command before it
    // counts as failed (and the transceiver as possibly keyed).
    std::chrono::milliseconds upstreamDeadline{std::chrono::seconds(5)};
    // The back-off of an owed T 0 or an owed RX.
    std::chrono::milliseconds retryFirst{250};
    std::chrono::milliseconds retryMost{std::chrono::seconds(4)};
    // How long the shutdown keeps trying to unkey in order before it gives
    // up with the unit in TX (within the service's stop time-out).
    std::chrono::milliseconds shutdownPatience{std::chrono::seconds(7)};
    bool fixedPort = false; // --port given: a lost unit is polled, not scanned for
};

class PttSequencer {
public:
    using Reply = PendingAnswer::Reply;
    using Record = FailSafes::Record;

    // upstream: the transceiver's rigctld, or null for none. Both must
    // outlive the sequencer.
    PttSequencer(boost::asio::io_context& io, UnitWorker& unit, UpstreamRig* upstream, SequencerSettings settings);
    ~PttSequencer();
    PttSequencer(const PttSequencer&) = delete;
    PttSequencer& operator=(const PttSequencer&) = delete;

    // Told of every change of what this server keyed (for the key record).
    void OnRecord(std::function<void(const Record&)> record) { m_record = std::move(record); }

    // Starts looking for the unit and polling; with a transceiver, T 0
    // first. `left`: what a server before this one keyed and did not unkey;
    // its full unkey runs at once.
    void Start(const Record& left = {});

    // T n: 0 unkeys, any other value keys (the front end has checked the
    // value). The reply is called once, never from inside SetPtt.
    void SetPtt(int value, const Client& client, Reply reply);

    // A control client's command (the window, zorvane-ctl, the web
    // panel): key true switches the unit to TX and never the transceiver;
    // false is an unkey in order, as a client's T 0; forced, the operator's
    // forced RX. Answered when it ends, with `report` filled in. The
    // caller logs nothing: the line is the sequencer's, as for T n.
    void ControlPtt(bool key, bool forced, const Client& client, std::shared_ptr<JobReport> report, Reply reply);

    // One State cycle with the unit, after the command under way (the
    // reply counts as the unit's report, as a poll's does). `done` is
    // called once, on the event thread, never from inside AskState.
    void AskState(std::function<void(const CycleResult&)> done);

    // Called, on the event thread, after anything that may have changed
    // what the station reports: the unit's replies and polls, the steps,
    // the jobs' ends. Cheap to call often; the caller compares.
    void OnChanged(std::function<void()> changed) { m_changed = std::move(changed); }
    // A fail-safe or server's own command has ended: what set it off, and
    // what it did.
    void OnFailSafe(std::function<void(const std::string& reason, const std::string& outcome)> failSafe)
    {
        m_failSafe = std::move(failSafe);
    }

    // What the station reports, for watchers.
    const UnitPresence& Presence() const { return m_presence; }
    const KeySequence& Sequence() const { return m_sequence; }
    std::optional<std::chrono::steady_clock::time_point> TxDeadline() const { return m_failSafes.TxDeadline(); }
    bool HasTransceiver() const { return m_upstream != nullptr; }
    bool Stopping() const { return m_stopping; }

    // t: 0 unless the unit reports TX or may be in TX by the server's TX;
    // then the value it was keyed with (1 when keyed from elsewhere: the
    // panel, zorvane-ctl).
    int PttValue() const;
    UnitState State() const { return m_presence.State(); }

    // The client's connection has ended; an abrupt end of the client that
    // keyed last switches back to RX, in order.
    void ClientGone(const Client& client, bool orderly);

    // Whether the client holds a key: it keyed last (and no RX has been
    // confirmed since), or a key of its own is queued or running. Such a
    // connection is never closed to make room for another.
    bool HoldsKey(std::uint64_t clientId) const;

    // Stops polling and scanning, answers the keys that wait with RPRT -6,
    // stops a key under way, unkeys in order what the server keyed, and
    // calls done (on the event thread) once it is unkeyed or the shutdown's
    // patience is spent.
    void Shutdown(std::function<void()> done);

    // After Shutdown's done: false when what the server keyed was not
    // confirmed unkeyed: the transmitter may still be keyed.
    bool ShutdownConfirmed() const { return m_shutdownConfirmed; }

    // Whether the transceiver may be keyed: a T n was sent to it and no
    // T 0 has been confirmed since. The unit must then stay in TX.
    bool TransceiverMayBeKeyed() const { return m_sequence.RigMayBeKeyed(); }
    // The unit did not confirm an RX it was sent; it is sent again.
    bool UnitRxOwed() const { return m_sequence.Now() == KeySequence::Step::UnitOwed; }
    KeySequence::Step Step() const { return m_sequence.Now(); }

    // Completed PTT commands (client and fail-safe), for tests.
    std::uint64_t CompletedCommands() const { return m_completed; }
    // Polls of the unit that ran, for tests.
    std::uint64_t Polls() const { return m_presence.Polls(); }

private:
    void Pump();
    void Finish(const PttJob& job, rigctl::Answer answer, const std::string& outcome);
    void EndShutdown(bool confirmed);
    void RunStateAsk();
    void Changed();

    boost::asio::io_context& m_io;
    SequencerSettings m_settings;
    UpstreamRig* m_upstream;
    UnitPresence m_presence;
    PttQueue m_queue;
    KeySequence m_sequence;
    FailSafes m_failSafes;
    std::function<void(const Record&)> m_record;
    std::function<void()> m_changed;
    std::function<void(const std::string&, const std::string&)> m_failSafe;
    std::deque<std::function<void(const CycleResult&)>> m_stateAsks;
    bool m_stateRunning = false;

    bool m_stopping = false;
    bool m_shutdownJobRun = false;
    std::function<void()> m_shutdownDone;
    bool m_shutdownConfirmed = true;
    std::uint64_t m_completed = 0;
    boost::asio::steady_timer m_patience;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace server
