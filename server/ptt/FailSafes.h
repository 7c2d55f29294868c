// The fail-safes around the key sequence: what the server does on its own
// so that no TX outlives its rule.
//
//   - The TX time-out: continuous TX, as far as the server knows, from the
//     first TX (reported, or sent by the server) to the first reply of RX.
//     A spell without answers does not start it again.
//   - The transceiver's watch (with a transceiver): its `t` is asked at the
//     poll rate while nothing of the server's keys it. TX that no client
//     asked for (its own PTT, VOX, a TUNE button, another CAT program) puts
//     the unit in TX at once; RX again brings the unit back after the tail.
//   - The key record: what this server keyed, kept where a server started
//     after a crash finds it.
//
// They ask for their commands through the PTT queue, as clients do.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "server/ptt/KeySequence.h"
#include "server/ptt/PttQueue.h"
#include "server/ptt/UnitPresence.h"

namespace server {

class UpstreamRig;

class FailSafes {
public:
    struct Record {
        bool unit = false;
        bool transceiver = false;
        int port = 0;
        bool operator==(const Record&) const = default;
    };
    struct Hooks {
        std::function<void(PttJob)> enqueue;
        // Nothing waits in the queue and the server is not stopping.
        std::function<bool()> quiet;
        // What this server keyed changed (nothing keyed: both false).
        std::function<void(const Record&)> record;
    };

    FailSafes(boost::asio::io_context& io, KeySequence& sequence, UnitPresence& unit, UpstreamRig* upstream,
              std::chrono::milliseconds txTimeout, std::chrono::milliseconds upstreamDeadline, Hooks hooks);
    ~FailSafes();
    FailSafes(const FailSafes&) = delete;
    FailSafes& operator=(const FailSafes&) = delete;

    // Every reply of the unit.
    void Reported(UnitState state);
    // The key sequence changed what may be keyed.
    void Changed();
    // A poll ran: time to ask the transceiver.
    void Tick();
    void Stop();

    // When the TX time-out will unkey: the spell of TX began, it is on,
    // and it has not fired in this spell.
    std::optional<std::chrono::steady_clock::time_point> TxDeadline() const
    {
        if (!m_txSince || m_timedOut || m_txTimeout.count() <= 0)
            return std::nullopt;
        return *m_txSince + m_txTimeout;
    }

private:
    void StartTxClock();
    void TimeOut();
    void AskTransceiver();

    boost::asio::io_context& m_io;
    KeySequence& m_sequence;
    UnitPresence& m_unit;
    UpstreamRig* m_upstream;
    std::chrono::milliseconds m_txTimeout;
    std::chrono::milliseconds m_upstreamDeadline;
    Hooks m_hooks;

    std::optional<std::chrono::steady_clock::time_point> m_txSince;
    bool m_timedOut = false; // the time-out fired in this spell of TX
    bool m_wasKeyed = false;
    bool m_unkeyRested = false; // the time-out's unkey came to rest with RX still owed
    bool m_asking = false;
    bool m_stopped = false;
    std::optional<Record> m_recorded;
    boost::asio::steady_timer m_txTimer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace server
