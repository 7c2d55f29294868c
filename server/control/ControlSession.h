// One connection of the control socket (ControlServer): the protocol's
// lines (control/Protocol.h) between a local client and the station.
//
// Requests are taken one at a time, in the order they came: key, unkey,
// state and force-rx go to the station, and the next line is taken only
// once its answer is queued, so that answers come in the order of their
// requests. "watch" is answered at once, then the station as it is now
// follows as a state event, then every event of the station as it
// happens ("log" events only for a watch that asked for them with
// "log":true); a second watch starts the same again. "goodbye" is
// answered, then the connection ends orderly once the answer is written;
// nothing after it is taken. Blank lines are passed over.
//
// A line that is not a request (not JSON, not an object, no known
// request) or longer than control::kMaxLine ends the connection,
// unanswered, with a log line: the protocol has no answer for a request
// it cannot name, and a client that sends such a line is not one that
// speaks it.
//
// Nothing here waits on the client. Output is queued; a request is not
// read while more than kPauseReading is queued, so a client that sends
// without reading holds itself back. A watcher that falls kOutputLimit
// behind the events, or one whose output has not moved for kWriteStall,
// is let go with a log line, as a client that went away.
//
// The connection ends orderly after its goodbye and when the server
// closes it; otherwise (end of stream or a reset without goodbye, a bad
// line, a client let go) abruptly. Either way the station hears of it
// once through ClientGone.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "control/Protocol.h"
#include "server/app/Log.h"
#include "server/control/StationControl.h"

namespace server {

class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    using Socket = boost::asio::local::stream_protocol::socket;

    // Bytes queued for one connection at most; a watcher this far behind
    // is let go.
    static constexpr std::size_t kOutputLimit = 256 * 1024;
    // No request is read while more than this is queued.
    static constexpr std::size_t kPauseReading = 64 * 1024;
    static constexpr std::chrono::seconds kWriteStall{10};
    // Lines taken in one turn of the event loop, so that no client delays
    // another.
    static constexpr int kMostAtOnce = 32;

    // Called once when the connection has ended, with the client's id.
    using Ended = std::function<void(std::uint64_t id)>;

    // log: the server's log tap, for a watch that asks for the log (null:
    // no log lines).
    ControlSession(Socket socket, StationControl& station, Client client, Ended ended,
                   std::chrono::milliseconds writeStall = kWriteStall, LogTap* log = nullptr);
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    const Client& GetClient() const { return m_client; }
    // Bytes queued and not yet taken by the socket.
    std::size_t Queued() const { return m_outgoing.size() - m_written + m_waiting.size(); }

    // Starts reading. Once.
    void Start();

    // Ends the connection now, orderly, as the server shutting down. A
    // request at the station is answered to nobody.
    void Stop(const std::string& why = "server shutting down");

private:
    void TakeNextRequest();
    void TakeLines();
    void ReadMore();
    void Take(const control::Request& request);
    void Watch(const control::Request& request);
    void Answered(std::uint64_t serial, control::Answer answer);
    void OnEvent(const control::Event& event);
    control::Answer OwnAnswer(const control::Request& request) const;
    // Queues the line; false when that would pass kOutputLimit (the
    // connection has then ended).
    bool Send(const std::string& line);
    void WriteMore();
    void ArmStallTimer();
    void WaitForStall(std::uint64_t generation);
    void Drained();
    void End(bool orderly, const std::string& why);

    Socket m_socket;
    boost::asio::steady_timer m_stallTimer;
    StationControl& m_station;
    Client m_client;
    Ended m_ended;
    std::chrono::milliseconds m_writeStall;

    std::string m_input;              // bytes read, not yet taken as lines
    std::array<char, 4096> m_chunk{}; // what one read brings
    bool m_reading = false;
    bool m_inputEnded = false;        // the client has sent all it will
    bool m_taking = false;            // in TakeLines
    bool m_over = false;              // the connection has ended
    bool m_leaving = false;           // goodbye taken: the end is orderly once the answer is out
    bool m_inStation = false;         // in a call from the station (an answer, an event)
    std::uint64_t m_serial = 0;       // of the request at the station; 0 when none waits
    std::uint64_t m_lastSerial = 0;
    nlohmann::json m_requestId;       // of the request at the station

    std::shared_ptr<void> m_watch;    // the station's token of the watch
    LogTap* m_log = nullptr;
    std::shared_ptr<void> m_logListen; // the log tap's token
    bool m_watching = false;
    bool m_watchLog = false;

    std::string m_outgoing;           // being written ...
    std::size_t m_written = 0;        // ... this much of it already
    std::string m_waiting;            // queued behind it
    bool m_writing = false;
    bool m_stallArmed = false;        // the stall timer watches a write
    std::uint64_t m_stallGeneration = 0;
    std::chrono::steady_clock::time_point m_lastProgress;
};

} // namespace server
