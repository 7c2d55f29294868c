// How zorvaned ends: on a stop signal, or when an exception escapes one of
// the event loop's handlers, the sequencer's shutdown switches back to RX
// what the server keyed, and only then does the program end.
//
// The order matters: the sequencer stops taking PTT commands before the
// front ends close their connections, so that a client keyed at the stop
// is unkeyed as the shutdown, not as a connection dropped without q.
//
// An escaped exception is an error: it is logged, the stop begins (or goes
// on, when it had begun), and the exit status is 1. A handler that threw
// half-way may have left the sequencer waiting for a completion that never
// comes: when the stop has not finished within the grace, the unit is sent
// RX directly (the worker sends a queued Receive as it stops) and the
// program ends, status 1. The status is 1 too when the shutdown's RX was
// not confirmed: the unit did not report RX, or the transceiver did not
// confirm its T 0.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace server {

class PttSequencer;
class UnitWorker;

class ServerStop {
public:
    // closeFrontEnds: closes the listeners and their connections.
    // stopped: after the sequencer's shutdown, before the loop ends (the
    // upstream link, the signal set). All must outlive the ServerStop.
    ServerStop(boost::asio::io_context& io, PttSequencer& ptt, UnitWorker& unit, std::function<void()> closeFrontEnds,
               std::function<void()> stopped, std::chrono::milliseconds grace = std::chrono::seconds(10));
    ServerStop(const ServerStop&) = delete;
    ServerStop& operator=(const ServerStop&) = delete;

    // Logs "stopping on <why>" and begins the stop; once.
    void Begin(const std::string& why);

    // Runs the loop until the stop has finished; the exit status.
    int Run();

private:
    void Escaped(const std::string& what);

    boost::asio::io_context& m_io;
    PttSequencer& m_ptt;
    UnitWorker& m_unit;
    std::function<void()> m_closeFrontEnds;
    std::function<void()> m_stopped;
    std::chrono::milliseconds m_grace;
    boost::asio::steady_timer m_graceTimer;
    bool m_begun = false;
    bool m_finished = false;
    bool m_failed = false;
};

} // namespace server
