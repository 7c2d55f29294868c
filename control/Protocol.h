// The control protocol: what zorvaned's control socket and its web panel
// speak with their clients (the window, zorvane-ctl, the page).
//
// JSON, one object a line (on the socket) or a message (on the WebSocket).
// A client sends requests; the server sends one answer to each, and to a
// watcher the station's events as they happen. A line from the server is
// an answer when it has "answer", an event when it has "event".
//
// Requests:
//   {"request":"key"}         the unit to TX (the unit only: never the
//                             transceiver)
//   {"request":"unkey"}       the unit to RX, in order: a transceiver a
//                             station program keyed is unkeyed first
//   {"request":"state"}       one State cycle with the unit
//   {"request":"watch"}       the state now as an event, then every change
//   {"request":"force-rx","confirmed":true}
//                             the unit to RX although the transceiver did
//                             not confirm it is unkeyed: only with the
//                             operator's confirmation that it is not
//                             transmitting
//   {"request":"goodbye"}     the client leaves in order: what it keyed
//                             stays keyed; the server answers and closes
// Any request may carry "id" (any JSON value), echoed in its answer.
//
// Answers:
//   {"answer":"key","id":1,"outcome":"done","unit":"TX","port":3,
//    "reply":[83,84,84,0],"read":4,"messages":[],"reason":"..."}
// "unit" and "port" are the station's after the request; "reply" (the
// unit's four bytes as read, zero where nothing came) and "read" (how many
// came) describe the request's own cycle with the unit, when it had one;
// "messages" are the link's messages of that cycle, word for word as the
// direct way shows them; "reason" says in words why, for a log.
//
// Events:
//   {"event":"state","time":"2027-01-01T19:20:03.123Z", <the station>}
//   {"event":"fail-safe","time":...,"reason":"TX time-out","outcome":"..."}
//   {"event":"lost","time":...,"port":3}    the unit stopped answering
//   {"event":"found","time":...,"port":3}   the unit answers (again)
//   {"event":"log","time":...,"level":"info","line":"..."}
// The station, in a state event:
//   "unit": "RX" | "TX" | "neither" | "unknown"
//   "port": 1..16, or null when no unit is known
//   "keyed": null, or {"by":"127.0.0.1:50312","protocol":"rigctl",
//            "since":"2027-...Z","forMs":1234}
//   "transceiver": null without one, or {"ptt":"RX"|"TX"|"unknown",
//            "link":true|false,"frequency":14074000|null}
//   "txTimeout": null, or {"deadline":"2027-...Z","inMs":298000}
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace control {

// The longest line either side accepts; a longer one ends the connection.
inline constexpr std::size_t kMaxLine = 16 * 1024;

enum class UnitReport { Rx, Tx, Neither, Unknown };
const char* UnitText(UnitReport unit); // "RX", "TX", "neither", "unknown"
std::optional<UnitReport> UnitFromText(std::string_view text);
// The state byte of a unit's reply: 'R' RX, 'T' TX, anything else neither.
UnitReport UnitFromByte(unsigned char state);

enum class RequestKind { Key, Unkey, State, Watch, ForceRx, Goodbye };
const char* RequestText(RequestKind kind); // "key", "unkey", ...
std::optional<RequestKind> RequestFromText(std::string_view text);

struct Request {
    RequestKind kind = RequestKind::State;
    nlohmann::json id;      // null when the request had none
    bool confirmed = false; // force-rx: the operator confirmed
    bool log = false;       // watch: the log's lines too
};

// One request line (without its newline); nullopt with the reason in
// `error` for anything else: not JSON, not an object, no known request.
std::optional<Request> ParseRequest(std::string_view line, std::string* error);
std::string RequestLine(const Request& request); // without the newline

enum class Outcome {
    Done,        // the unit's cycle ran and it replied: its state is in "unit"
    NoReply,     // the port took the frame but no whole reply came
    SetupFailed, // the server has the unit's port but could not open it
    NoUnit,      // the server knows of no unit
    Superseded,  // a later request replaced this one before it started
    KeptInTx,    // the transceiver may be keyed: the unit stays in TX
    Refused,     // the request is not allowed (a force-rx not confirmed)
    Stopping,    // the server is shutting down
    Failed,      // the transceiver or the sequence failed otherwise: see reason
};
const char* OutcomeText(Outcome outcome); // "done", "no-reply", "setup-failed", ...
std::optional<Outcome> OutcomeFromText(std::string_view text);

struct Keyer {
    std::string by;       // the client, as the log names it
    std::string protocol; // "rigctl", "flrig", "control", "web"
    std::string since;    // UTC time stamp
    std::int64_t forMs = 0;
};

struct Transceiver {
    std::string ptt = "unknown"; // "RX", "TX", "unknown" (may be keyed)
    bool link = false;           // connected to its rigctld
    std::optional<std::int64_t> frequency; // Hz, as last answered
};

struct TxTimeout {
    std::string deadline; // UTC time stamp
    std::int64_t inMs = 0;
};

struct Station {
    UnitReport unit = UnitReport::Unknown;
    std::optional<int> port;
    std::optional<Keyer> keyed;
    std::optional<Transceiver> transceiver;
    std::optional<TxTimeout> txTimeout;
};

struct Answer {
    RequestKind request = RequestKind::State;
    nlohmann::json id;
    Outcome outcome = Outcome::Done;
    UnitReport unit = UnitReport::Unknown;
    std::optional<int> port;
    std::vector<int> reply; // empty: no cycle of its own
    int read = 0;
    std::vector<std::string> messages;
    std::string reason;
};

enum class EventKind { State, FailSafe, Lost, Found, Log };
const char* EventText(EventKind kind); // "state", "fail-safe", "lost", "found", "log"

struct Event {
    EventKind kind = EventKind::State;
    std::string time;        // UTC time stamp
    Station station;         // State
    std::string reason;      // FailSafe: what set it off
    std::string outcome;     // FailSafe: what it did
    std::optional<int> port; // Lost, Found
    std::string level;       // Log: "error", "warning", "info", "debug"
    std::string line;        // Log
};

nlohmann::json ToJson(const Station& station);
nlohmann::json ToJson(const Answer& answer);
nlohmann::json ToJson(const Event& event);
std::string AnswerLine(const Answer& answer); // without the newline
std::string EventLine(const Event& event);    // without the newline

// A line from the server: an answer or an event; nullopt, with the reason
// in `error`, for anything else.
struct ServerLine {
    std::optional<Answer> answer;
    std::optional<Event> event;
};
std::optional<ServerLine> ParseServerLine(std::string_view line, std::string* error);

// The UTC time stamp of a system time: "2027-01-01T19:20:03.123Z".
std::string UtcText(std::int64_t unixMilliseconds);
std::int64_t UnixMillisecondsNow();

} // namespace control
