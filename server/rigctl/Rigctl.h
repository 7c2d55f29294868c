// The rigctld protocol ("NET rigctl"): a request line, what is answered to
// it, and how the answer is written back in the normal and extended forms.
//
// A request is one line: a short command ("f", "T 1") or a long one with a
// backslash ("\get_freq", "\set_ptt 1"), its arguments separated by
// blanks. A first character of '+', ';', '|' or ',' asks for the extended
// form: the command's name and labelled values, each record separated by
// that character ('+' separates by a line end), ending in "RPRT n".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::rigctl {

// Hamlib's error numbers, as RPRT -N reports them.
namespace rprt {
inline constexpr int kOk = 0;
inline constexpr int kInvalid = -1;        // EINVAL: bad argument, garbage
inline constexpr int kNotImplemented = -4; // ENIMPL
inline constexpr int kTimeout = -5;        // ETIMEOUT: no answer in time
inline constexpr int kIo = -6;             // EIO: no unit, no transceiver
inline constexpr int kProtocol = -8;       // EPROTO
inline constexpr int kRejected = -9;       // ERJCTED: the unit reported another state; superseded
inline constexpr int kNotAvailable = -11;  // ENAVAIL: unknown command
} // namespace rprt

struct Request {
    std::string line;          // as received, without its line end: what goes upstream unchanged
    char separator = 0;        // 0: normal form; '+', ';', '|' or ',': extended form
    std::string name;          // the long name without backslash ("set_ptt", "get_freq", "quit"); the line's own word when unknown
    bool known = false;        // one of the commands of the table
    bool isSet = false;        // a set (answers RPRT) rather than a get (answers values)
    std::vector<std::string> args;
};

// One value of a get's answer: its label in the extended form ("Frequency")
// and its text.
struct Value {
    std::string label;
    std::string text;
};

struct Answer {
    int rprt = rprt::kOk;              // for a get: 0 when the values are answered
    std::vector<Value> values;         // a get's values, in order
    // A block's lines already written, each ending "\n", the last "done"
    // (\dump_state): when set, it stands for the values, and answers share
    // it rather than build it again.
    std::shared_ptr<const std::string> block;
    // Bytes passed through unchanged from the transceiver's own rigctld;
    // when set, they are what the client gets.
    std::optional<std::string> raw;
    bool close = false;                // the connection ends after this answer (q, Q)
};

// An answer of its RPRT code alone: a set's result, or an error.
inline Answer Rprt(int code)
{
    Answer answer;
    answer.rprt = code;
    return answer;
}

// How the answer to a request ends on the wire, so that an answer passed
// through from upstream can be read to its end.
struct AnswerShape {
    enum class Kind {
        Lines,      // exactly `lines` lines, or one "RPRT n" line (an error)
        UntilDone,  // lines up to and including "done", or one "RPRT n" line
        UntilRprt,  // lines up to and including one beginning "RPRT "
    };
    Kind kind = Kind::UntilRprt;
    int lines = 0;
    // The extended form's separator. rigctld writes the records of most
    // extended answers on one line ("get_freq:;Frequency: 7074000;RPRT 0"):
    // a record "RPRT n" after the separator ends the answer as a line of
    // its own would.
    char separator = 0;
};

// The code of an "RPRT n" record (a line without its line end, or the
// last record of an extended answer); none when the text is anything else.
std::optional<int> ReadRprt(std::string_view record);

// Reads one request line (without its "\n"; a trailing "\r" is dropped).
// Never fails: a line that names no command of the table comes back with
// known false, and the front end answers it RPRT -11.
Request ParseRequest(std::string_view line);

// The bytes that answer the request: the raw bytes when set; else in the
// request's form, normal (a get's values one a line, or "RPRT n" for a set
// or an error) or extended (the command's record, labelled values and
// "RPRT n", separated by the request's separator), as rigctld writes them.
std::string FormatAnswer(const Request& request, const Answer& answer);

// How the upstream's answer to this request ends on the wire.
AnswerShape ShapeOf(const Request& request);

} // namespace server::rigctl
