// The key sequence: the order that keeps the transmitter's power off the
// unit's relays and the receiver, as a state machine.
//
//   Key:   unit to TX, its TX confirmed, the lead, then T n to the
//          transceiver.
//   Unkey: T 0 to the transceiver, its RPRT 0, the tail, then the unit to
//          RX.
//
// Steps, and what leaves each one:
//
//   Starting      (with a transceiver) T 0 not yet confirmed since the
//                 start: keys are refused; the link's coming up, or the
//                 retry timer, sends T 0; its RPRT 0 leads to Idle.
//   Idle          unit in RX as far as the server keyed it.
//   KeyingUnit    TX sent to the unit, its reply awaited.
//   Lead          the unit reported TX; the lead's timer runs.
//   KeyingRig     T n sent to the transceiver, its answer awaited.
//   Keyed         unit in TX and, with a transceiver, the transceiver keyed.
//   UnkeyingRig   T 0 sent, its answer awaited.
//   RigOwed       T 0 not confirmed: the unit stays in TX, T 0 is sent
//                 again from the retry timer (a back-off) and at once when
//                 the link comes back.
//   Tail          T 0 confirmed; the tail's timer runs.
//   UnkeyingUnit  RX sent to the unit, its reply awaited.
//   UnitOwed      the unit did not confirm RX: it is sent again as soon as
//                 the unit answers a poll, and from the retry timer.
//
// Idle, Keyed, RigOwed, UnitOwed and Starting are resting steps: the next
// PTT command may start there. The others run one command (the job) to its
// end. Each timer belongs to the step that arms it and is cancelled when
// the step is left.
//
// The rules that the steps keep:
//   - the unit goes to RX only from Tail (the transceiver confirmed T 0),
//     or straight from the unit's steps when no T n went out;
//   - a transceiver that may be keyed (a T n went out and no T 0 was
//     confirmed since) keeps the unit in TX, whatever the unit, the link or
//     the clients do;
//   - a definite refusal of T n (an RPRT the transceiver gives when it did
//     not act) leaves nothing owed; any other failure counts as keyed;
//   - a key whose client was answered before it completed (RPRT -5) is
//     undone once it completes;
//   - while the transceiver may be keyed, a poll that shows the unit not in
//     TX, or that it does not answer, unkeys the transceiver at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/ptt/PttQueue.h"
#include "server/ptt/UnitPresence.h"
#include "server/rigctl/Rigctl.h"

namespace server {

class UpstreamRig;

struct KeySettings {
    std::chrono::milliseconds lead{20};
    std::chrono::milliseconds tail{20};
    // How long the transceiver may take to answer T n: past it the
    // command counts as failed, and the transceiver as possibly keyed.
    std::chrono::milliseconds upstreamDeadline{std::chrono::seconds(5)};
    // The back-off of an owed T 0 or an owed RX to the unit.
    std::chrono::milliseconds retryFirst{250};
    std::chrono::milliseconds retryMost{std::chrono::seconds(4)};
    std::chrono::milliseconds txTimeout{std::chrono::seconds(300)}; // for the log's words
};

// Whether an RPRT from the transceiver's rigctld to T n says for sure that
// the transceiver did not act on it (a bad argument, not implemented,
// refused, not available). A time-out, an I/O or protocol error says
// nothing of the kind.
bool DefiniteRefusal(int rprt);

class KeySequence {
public:
    enum class Step { Starting, Idle, KeyingUnit, Lead, KeyingRig, Keyed, UnkeyingRig, RigOwed, Tail, UnkeyingUnit, UnitOwed };

    struct Hooks {
        // A job's answer and its log line.
        std::function<void(const PttJob&, rigctl::Answer, const std::string& outcome)> finish;
        // The sequence rests: the next job may run.
        std::function<void()> resting;
        // What may be keyed changed (for the record and the polls).
        std::function<void()> changed;
    };

    KeySequence(boost::asio::io_context& io, UnitPresence& unit, UpstreamRig* upstream, KeySettings settings,
                Hooks hooks);
    ~KeySequence();
    KeySequence(const KeySequence&) = delete;
    KeySequence& operator=(const KeySequence&) = delete;

    // With a transceiver, begins in Starting. A record of what a server
    // before this one keyed makes the first steps those of its unkey.
    void Start(bool unitLeftKeyed, bool rigLeftKeyed);

    bool Resting() const;
    void Run(PttJob job); // only while Resting

    // What the polls saw.
    void Polled(UnitState state);
    void Missed();
    // The link to the transceiver is up (again).
    void LinkUp();
    // The server stops: a key under way goes no further, and is undone.
    void Stop();

    Step Now() const { return m_step; }
    static const char* StepName(Step step);
    // A T n went to the transceiver and no T 0 was confirmed since.
    bool RigMayBeKeyed() const { return m_rigMayBeKeyed; }
    // The server sent the unit TX and no reply has shown RX since.
    bool UnitMayBeTx() const { return m_unitMayBeTx; }
    bool Owed() const { return m_step == Step::RigOwed || m_step == Step::UnitOwed; }
    std::optional<std::uint64_t> Keyer() const { return m_keyer; }
    // The client's own key is running.
    bool RunningKeyOf(std::uint64_t clientId) const;
    int KeyValue() const { return m_keyValue; }
    // Keyed on the transceiver's own TX (t), not by a client.
    bool KeyedElsewhere() const { return m_keyedElsewhere; }
    // The client that keyed last, while it holds the key, and since when.
    std::optional<Client> KeyerClient() const;
    std::chrono::system_clock::time_point KeyedSince() const { return m_keyedSince; }

private:
    void BeginKey(PttJob job);
    void BeginUnkey(PttJob job);
    void SendUnitTx();
    void UnitTxAnswered(const CycleResult& result);
    void AfterFailedKey();
    void StartConfirmed(const rigctl::Answer& answer);
    void AskRigQuiet();
    void EnterLead();
    void SendRigKey();
    void RigKeyAnswered(const rigctl::Answer& answer, const std::string& why, bool wasKeyed);
    void EnterKeyed(const std::string& outcome);
    void SendRigUnkey();
    void RigUnkeyAnswered(const rigctl::Answer& answer, const std::string& why);
    void EnterRigOwed(const rigctl::Answer& answer, const std::string& why);
    void EnterTail();
    void SendUnitRx();
    void UnitRxAnswered(const CycleResult& result);
    void EnterUnitOwed(int rprt, const std::string& why);
    void EnterIdle(const std::string& outcome);
    void Undo(Origin origin);
    void RigOwedAndUnitOut(const std::string& seen);
    void Enter(Step step);
    void ArmRetry();
    void Finish(rigctl::Answer answer, const std::string& outcome);
    // The running job's unit cycle, for its control client.
    void NoteCycle(const CycleResult& result);
    // The running job's key is no longer wanted: its client was told it
    // failed, the server stops, or the unit left TX meanwhile.
    bool KeyUnwanted() const;
    Origin UnwantedBecause() const;

    boost::asio::io_context& m_io;
    UnitPresence& m_unit;
    UpstreamRig* m_upstream;
    KeySettings m_settings;
    Hooks m_hooks;

    Step m_step = Step::Idle;
    std::optional<PttJob> m_job; // the job the busy steps run
    bool m_rigMayBeKeyed = false;
    bool m_unitMayBeTx = false;
    bool m_unitLeftTx = false; // seen while a T n was under way
    bool m_keyedElsewhere = false;
    bool m_radioTx = false;           // the transceiver transmitted on its own in this spell of TX
    bool m_radioRetryLogged = false;  // the unit refusing TX under it was logged
    bool m_stopping = false;
    bool m_starting = false;       // the start's T 0 not yet confirmed
    std::optional<PttJob> m_afterStart; // a job that waits for it
    bool m_rigOwedLogged = false;  // one line per change, not per retry
    bool m_unitOwedLogged = false;
    bool m_unitOwedSilent = false; // the unit's RX is owed because it did not answer
    bool m_rigOwedUnitOut = false; // T 0 owed, and the unit was seen out of TX since
    // A client's T 0 whose transceiver failed it while nothing of ours
    // was keyed there: the unit still goes to RX, the client hears this.
    std::optional<std::pair<rigctl::Answer, std::string>> m_rigFailure;
    std::optional<std::uint64_t> m_keyer;
    std::optional<Client> m_keyerClient; // the keyer's name, while m_keyer is its id
    std::chrono::system_clock::time_point m_keyedSince{};
    int m_keyValue = 1;
    std::chrono::milliseconds m_retryDelay{0};

    boost::asio::steady_timer m_stepTimer;  // the lead, the tail
    boost::asio::steady_timer m_retryTimer; // RigOwed, UnitOwed, Starting
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace server
