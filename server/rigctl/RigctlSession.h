// One client connection of the rigctld front end (RigctlServer).
//
// The session reads request lines ending in "\n" or "\r" (as rigctld
// does: "\r\n" ends a line and an empty one), and takes them one at a
// time: a request goes to the station only once the answer to the one
// before has been written, so that several requests sent in one write are
// answered in order. Empty lines, blank
// lines and comment lines ("#...") are passed over, as rigctld does.
//
// A first line that is an HTTP request line ("POST / HTTP/1.1", as a web
// page's fetch() sends) ends the connection at once, unanswered and with
// one log line: nothing after it, not even in the same read, is run.
//
// Answered here, without the station: a command the table does not know
// (RPRT -11), a wrong number of arguments (RPRT -1) and q or Q (RPRT 0,
// then the connection ends; nothing after it on the line or later is run).
// A station that has not answered after kAnswerDeadline gets RPRT -5
// written for it, and its late answer is dropped. A client that does not
// read its answers is let go after kWriteStall.
//
// The session reads only while it has no request in hand, so a client that
// sends without reading what comes back is held back by its own socket, not
// by memory here; and nothing waits on a client: an answer the socket does
// not take at once is written asynchronously (only then is a timer armed
// for it), and after kMostAtOnce requests answered at once the session
// lets the others have their turn, so that no client delays another. A line over kMaxLineBytes (without its line
// end) ends the connection, with a log line.
//
// The connection ends orderly after q, after an answer the station marked
// `close`, and when the server shuts down; otherwise (end of stream without
// q, a reset, a write that failed, a line too long) abruptly. Either way the
// station hears of it once through ClientGone, and the admission token is
// let go.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/rigctl/Rigctl.h"
#include "server/station/Station.h"

namespace server {

class RigctlSession : public std::enable_shared_from_this<RigctlSession> {
public:
    static constexpr std::size_t kMaxLineBytes = 1024;
    // Requests of one client answered in one turn of the event loop.
    static constexpr int kMostAtOnce = 32;
    static constexpr std::chrono::milliseconds kAnswerDeadline{2000};
    // A client that takes none of an answer for this long is let go, as
    // one that went away (its key, if it keyed last, is undone).
    static constexpr std::chrono::seconds kWriteStall{10};
    struct Timing {
        std::chrono::milliseconds answerDeadline = kAnswerDeadline;
        std::chrono::milliseconds writeStall = kWriteStall;
    };

    // Called once when the connection has ended, with the client's id.
    using Ended = std::function<void(std::uint64_t id)>;

    RigctlSession(boost::asio::ip::tcp::socket socket, Station& station, Client client,
                  std::shared_ptr<void> admission, Ended ended, Timing timing);
    RigctlSession(const RigctlSession&) = delete;
    RigctlSession& operator=(const RigctlSession&) = delete;

    const Client& GetClient() const { return m_client; }
    // When the last line taken as a command came (the connect, before the
    // first); blank and comment lines do not count.
    std::chrono::steady_clock::time_point LastRequest() const { return m_lastRequest; }

    // Starts reading. Once.
    void Start();

    // Ends the connection now, orderly, as the server shutting down or for
    // the reason given (logged). A request at the station is answered to
    // nobody.
    void Stop(const std::string& why = "server shutting down");

private:
    void TakeNextRequest();
    void TakeLines();
    void ReadMore();
    void Dispatch(rigctl::Request request);
    void Answered(std::uint64_t serial, rigctl::Answer answer);
    void CancelDeadline();
    void Reply(const rigctl::Answer& answer, bool closeAfter);
    void Written(bool closeAfter);
    void End(bool orderly, const std::string& why);

    boost::asio::ip::tcp::socket m_socket;
    boost::asio::ip::tcp::endpoint m_peer;
    boost::asio::steady_timer m_deadline;
    Station& m_station;
    Client m_client;
    std::shared_ptr<void> m_admission;
    Ended m_ended;
    Timing m_timing;

    std::string m_input;                // bytes read, not yet taken as lines
    std::array<char, 4096> m_chunk{};   // what one read brings
    bool m_reading = false;
    bool m_inputEnded = false;          // the client has sent all it will
    bool m_busy = false;                // a request is at the station or its answer being written
    bool m_taking = false;              // in TakeLines: an answer written at once lets it go on
    bool m_deadlineArmed = false;       // m_deadline waits: for the station's answer, or for a write
    bool m_over = false;                // the connection has ended
    bool m_tookALine = false;           // a line other than a blank or a comment has come
    rigctl::Request m_request;          // the one in hand
    std::uint64_t m_serial = 0;         // of the request at the station; 0 when none waits
    std::uint64_t m_lastSerial = 0;
    std::string m_output;               // the answer being written
    bool m_writing = false;
    std::uint64_t m_lastWrite = 0;
    std::chrono::steady_clock::time_point m_lastRequest = std::chrono::steady_clock::now();
};

} // namespace server
