// Where the unit is and what it last reported: the one way the sequencer
// reaches the unit worker.
//
// The key sequence's cycles come first; between them the unit is looked
// for (a scan of Com1 ... Com16, or polls of the fixed port) and polled
// with State. Polls come every `poll`, and every `txPoll` while the unit
// is, or may be, in TX, so that a unit that leaves TX behind the server's
// back is seen within that time. Each poll opens the port, and the panel
// and zorvane-ctl meet it busy while it lasts: fast polls only in TX.
//
// A unit that misses `lostAfterPolls` polls in a row is lost (one line);
// without a fixed port it is then scanned for again.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "server/unit/UnitWorker.h"

namespace server {

// What the unit last reported.
enum class UnitState {
    Unknown,  // no reply yet, or the unit was lost
    Receive,
    Transmit,
    Other,    // a reply whose state byte is neither
};

const char* UnitStateName(UnitState state); // "RX", "TX", "unknown", "neither RX nor TX"
UnitState StateFromByte(unsigned char state);

struct PresenceSettings {
    std::chrono::milliseconds poll{std::chrono::seconds(1)}; // 0: off
    std::chrono::milliseconds txPoll{150};                   // 0: as poll; off when poll is
    std::chrono::milliseconds rescan{std::chrono::seconds(5)};
    int lostAfterPolls = 3;
    bool fixedPort = false;
};

class UnitPresence {
public:
    struct Events {
        // Every reply: of a poll (polled true), or of one of the
        // sequence's own cycles.
        std::function<void(UnitState, bool polled)> reported;
        // A poll the unit did not answer.
        std::function<void()> missed;
        // After every poll, answered or not: the transceiver's watch
        // rides on the same clock.
        std::function<void()> tick;
    };

    UnitPresence(boost::asio::io_context& io, UnitWorker& unit, PresenceSettings settings);
    ~UnitPresence();
    UnitPresence(const UnitPresence&) = delete;
    UnitPresence& operator=(const UnitPresence&) = delete;

    void SetEvents(Events events) { m_events = std::move(events); }

    // Begins the scan, or a first poll of the fixed port.
    void Start();
    // No more polls or scans; a cycle asked for still runs.
    void Stop();

    // One cycle of the sequence's, before any poll or scan waiting. One at
    // a time.
    void Cycle(UnitCommand command, UnitWorker::CommandDone done);

    bool Known() const { return m_known; }
    // Missed lostAfterPolls polls in a row and not answered since.
    bool Lost() const { return m_lost; }
    int Port() const { return m_port; }
    UnitState State() const { return m_state; }
    // No cycle of any kind is under way.
    bool Free() const { return !m_busy; }
    // Poll every txPoll from now on (the unit is or may be in TX).
    void FastPoll(bool on);
    // Polls that ran, for tests.
    std::uint64_t Polls() const { return m_polls; }

private:
    void Pump();
    void RunPoll();
    void RunScan();
    void Take(const CycleResult& result, bool fromPoll);
    void ArmPoll();
    void ArmScan(std::chrono::milliseconds after);
    std::chrono::milliseconds PollEvery() const;

    boost::asio::io_context& m_io;
    UnitWorker& m_unit;
    PresenceSettings m_settings;
    Events m_events;

    UnitState m_state = UnitState::Unknown;
    bool m_known = false; // a port the unit answered on, or the fixed port
    int m_port = 0;
    int m_missedPolls = 0;
    bool m_lost = false;
    bool m_reportedNoUnit = false;
    bool m_fast = false;
    bool m_stopped = false;
    bool m_busy = false;
    bool m_pollDue = false;
    bool m_scanDue = false;
    std::uint64_t m_polls = 0;
    std::optional<std::pair<UnitCommand, UnitWorker::CommandDone>> m_cycle;

    boost::asio::steady_timer m_pollTimer;
    boost::asio::steady_timer m_scanTimer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace server
