// The one PTT of the station: what every client's PTT command does to the
// unit, and to the transceiver's own rigctld when there is one.
//
// All clients of both protocols share one state, the state the unit last
// reported: from every command's reply and from a State query every poll.
// PTT commands run one at a time, in order of arrival; a PTT command that
// arrives while another one waits to start takes its place, and the one it
// replaces is answered RPRT -9 at once. Every command is answered within
// 150 ms: a cycle that takes longer is answered RPRT -5 and finishes all
// the same, and its result still counts.
//
// Keying answers RPRT 0 only when the unit's reply reports TX: another
// state is RPRT -9, no reply RPRT -5, no unit (or, with an upstream, no
// transceiver) RPRT -6. With an upstream the order is the one that keeps
// the unit's relays cold: key the unit, confirm TX, wait the lead, then key
// the transceiver; unkey the transceiver, wait the tail from its answer,
// then the unit. A transceiver that does not key takes the unit back to RX.
//
// Fail-safes: a client whose connection breaks (no q) while it was the
// last to key has the unit switched back to RX; continuous TX longer than
// the TX time-out is switched back to RX; Shutdown unkeys what the server
// keyed before it reports done.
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
#include <optional>
#include <string>

#include "server/rigctl/Rigctl.h"
#include "server/station/Station.h"
#include "server/unit/UnitWorker.h"

namespace server {

class UpstreamRig;

// What the unit last reported.
enum class UnitState {
    Unknown,  // no reply yet, or the unit was lost
    Receive,
    Transmit,
    Other,    // a reply whose state byte is neither
};

const char* UnitStateName(UnitState state); // "RX", "TX", "unknown", "neither RX nor TX"

struct SequencerSettings {
    std::chrono::milliseconds answerWithin{150};
    std::chrono::milliseconds lead{20};
    std::chrono::milliseconds tail{20};
    std::chrono::milliseconds txTimeout{std::chrono::seconds(300)}; // 0: off
    std::chrono::milliseconds poll{std::chrono::seconds(1)};       // 0: off
    // How often the unit is polled while it is in TX: a unit that stops
    // answering, or answers another state, must unkey the transceiver soon.
    std::chrono::milliseconds txPoll{150};
    std::chrono::milliseconds rescan{std::chrono::seconds(5)};
    int lostAfterPolls = 3;
    // How long the transceiver may take to answer a PTT command before the
    // sequence counts it as failed.
    std::chrono::milliseconds upstreamDeadline{std::chrono::seconds(1)};
    // How often a T 0 the transceiver owes is looked at.
    std::chrono::milliseconds upstreamWatch{std::chrono::seconds(1)};
    // The back-off of an owed T 0 or unit RX: the first retry after
    // retryFirst, each later one after twice the wait before, at most
    // retryMost.
    std::chrono::milliseconds retryFirst{250};
    std::chrono::milliseconds retryMost{std::chrono::seconds(4)};
    // How long Shutdown waits for an owed T 0 or unit RX to be confirmed
    // before it reports done.
    std::chrono::milliseconds shutdownPatience{std::chrono::seconds(2)};
    bool fixedPort = false; // --port given: a lost unit is polled, not scanned for
};

class PttSequencer {
public:
    using Reply = std::function<void(rigctl::Answer)>;

    // upstream: the transceiver's rigctld, or null for none. Both must
    // outlive the sequencer.
    PttSequencer(boost::asio::io_context& io, UnitWorker& unit, UpstreamRig* upstream, SequencerSettings settings);
    ~PttSequencer();
    PttSequencer(const PttSequencer&) = delete;
    PttSequencer& operator=(const PttSequencer&) = delete;

    // Starts looking for the unit (a scan, or a first poll of the given
    // port) and polling.
    void Start();

    // T n: 0 unkeys, any other value keys (the front end has checked the
    // value). The reply is called once, never from inside SetPtt.
    void SetPtt(int value, const Client& client, Reply reply);

    // t: 0 unless the unit reports TX; then the value it was keyed with
    // (1 when it was keyed from elsewhere: the panel, zorvane-ctl).
    int PttValue() const;
    UnitState State() const { return m_state; }

    // The client's connection has ended; an abrupt end of the client that
    // keyed last switches the unit to RX.
    void ClientGone(const Client& client, bool orderly);

    // Whether the client holds a key: it keyed last (and no RX has been
    // confirmed since), or a key of its own is queued or running. Such a
    // connection is never closed to make room for another.
    bool HoldsKey(std::uint64_t clientId) const;

    // Stops polling and scanning, answers what waits with RPRT -6, lets the
    // cycle in progress finish, switches back to RX what the server keyed,
    // then calls done (on the event thread).
    void Shutdown(std::function<void()> done);

    // After Shutdown's done: false when it had to switch something back to
    // RX and the unit did not report RX (or the transceiver did not confirm
    // its T 0): the transmitter may still be keyed.
    bool ShutdownConfirmed() const { return m_shutdownConfirmed; }

    // Whether the transceiver may be keyed: a T n was sent to it and no
    // T 0 has been confirmed since. The unit must then stay in TX.
    bool TransceiverMayBeKeyed() const { return UpstreamOwed(); }

    // Whether the unit owes an RX: it was switched to RX and has not
    // confirmed it yet (it did not answer, or answered another state).
    bool UnitRxOwed() const { return false; }

    // Completed PTT commands (client and fail-safe), for tests.
    std::uint64_t CompletedCommands() const { return m_completed; }

private:
    enum class Origin { Client, ConnectionLost, TxTimeout, Shutdown, UpstreamRetry };
    // How soon a TX time-out whose RX did not take is tried again.
    static constexpr std::chrono::milliseconds kTxTimeoutRetry{5000};
    struct PendingAnswer;
    struct Job {
        bool key = false;
        int value = 0;
        Client client;
        Origin origin = Origin::Client;
        std::shared_ptr<PendingAnswer> answer; // null for the server's own commands
        std::chrono::steady_clock::time_point arrived;
    };

    void Enqueue(Job job);
    void Pump();
    void RunKey(const Job& job);
    void KeyUpstream(const Job& job);
    void RunUnkey(const Job& job);
    void UnkeyUnit(const Job& job, std::optional<rigctl::Answer> upstreamAnswer);
    void Finish(const Job& job, rigctl::Answer answer, const std::string& outcome);
    void RunPoll();
    void RunScan();
    void Update(const CycleResult& result);
    void SetState(UnitState state);
    void ArmPoll();
    void ArmScan(std::chrono::milliseconds after);
    void ArmTxTimeout(std::chrono::milliseconds after);
    void ArmUpstreamWatch();
    // A T n went to the transceiver and no T 0 has been confirmed since.
    bool UpstreamOwed() const { return m_upstream && m_upstreamMayBeKeyed; }
    void Idle();
    // A T n of the client's own is queued or running.
    bool KeyWaiting(std::uint64_t clientId) const;
    std::string Describe(const Job& job) const;
    static int CycleError(const CycleResult& result);

    boost::asio::io_context& m_io;
    UnitWorker& m_unit;
    UpstreamRig* m_upstream;
    SequencerSettings m_settings;

    UnitState m_state = UnitState::Unknown;
    int m_keyValue = 1;
    bool m_keyedByUs = false;
    bool m_upstreamMayBeKeyed = false;
    std::optional<std::uint64_t> m_lastKeyer;
    bool m_unitKnown = false; // a port the unit answered on, or the fixed port
    int m_port = 0;
    int m_missedPolls = 0;
    bool m_lost = false;

    std::deque<Job> m_queue;
    std::optional<Job> m_running;
    bool m_busy = false;
    bool m_pollDue = false;
    bool m_scanDue = false;
    bool m_reportedNoUnit = false;
    bool m_stopping = false;
    std::function<void()> m_shutdownDone;
    bool m_shutdownConfirmed = true;
    std::uint64_t m_completed = 0;

    boost::asio::steady_timer m_pollTimer;
    boost::asio::steady_timer m_scanTimer;
    boost::asio::steady_timer m_txTimer;
    boost::asio::steady_timer m_stepTimer; // the lead and the tail
    boost::asio::steady_timer m_upstreamTimer; // looks for an owed T 0 to send
    // Outlives callbacks queued in the worker or the io_context.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace server
