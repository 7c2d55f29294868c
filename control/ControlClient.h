// The one client of zorvaned's control socket, for the window and for
// zorvane-ctl: POSIX sockets and the protocol's lines (Protocol.h).
//
// Nothing here waits unless asked to: a program with an event loop (the
// window) watches Descriptor() for input and calls ReadAvailable; a
// command-line program calls Ask, which waits for the answer at most the
// patience it is given.
//
// Every wait is a poll() on the monotonic clock; a signal that interrupts
// it does not end it (EINTR is retried), but a readable interrupt
// descriptor (SetInterruptDescriptor) does. Writes never raise SIGPIPE.
// A line longer than kMaxLine from the server ends the connection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control/Protocol.h"

namespace control {

// How long Send waits for room in the socket when the server has stopped
// reading; a request line is small, so only a server that is stuck makes
// it wait at all.
inline constexpr std::chrono::milliseconds kSendPatience{1000};
// A patience without limit, for NextLine.
inline constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

class ControlClient {
public:
    ControlClient();
    ~ControlClient(); // closes the connection without a goodbye
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Connects to the server's socket. False, with the reason in `error`,
    // when nothing listens there (no server runs) or it cannot be reached.
    // Never waits: a Unix socket's connect completes or fails at once. A
    // connection held before is closed first (without a goodbye).
    bool Connect(const std::string& path, std::string* error);
    // After a failed Connect: whether no server of this user runs there
    // (an empty path, no socket at the path, a stale one nobody listens
    // on, or one this user may not reach or on which a process of another
    // user listens (SO_PEERCRED), which is another user's), as
    // against a socket that may have a server behind it but could not be
    // reached now (its queue full, a path too long for a socket).
    bool ServerAbsent() const { return m_serverAbsent; }
    bool Connected() const;
    // The connected socket (close-on-exec, non-blocking), or -1.
    int Descriptor() const;

    // A descriptor that ends the waits of Send, Ask and NextLine early,
    // with the error "interrupted", while it is readable: the read end of
    // a pipe a signal handler writes to. The connection stays as it is
    // (except after half a request line was sent: it is then closed).
    // Nothing is read from it; -1 (the default) turns this off.
    void SetInterruptDescriptor(int fd) { m_interruptFd = fd; }

    // Sends one request line, waiting at most `patience` for room in the
    // socket. False, with the reason, when the server has gone or does not
    // take the line in time (the connection is then closed).
    bool Send(const Request& request, std::string* error, std::chrono::milliseconds patience = kSendPatience);

    // Reads what has arrived without waiting and calls onLine for each
    // whole line, in order. False, with the reason, when the server closed
    // the connection or sent what is not a line of the protocol (the
    // connection is then closed); lines before that are still delivered.
    // A callback may Close the client: reading then stops, and the result
    // is true. One call reads a bounded amount: what is left keeps the
    // descriptor readable.
    bool ReadAvailable(const std::function<void(const ServerLine&)>& onLine, std::string* error);
    // The same, with each line also as the server sent it (without its
    // newline), for a program that passes the server's objects on.
    bool ReadAvailableLines(const std::function<void(const ServerLine&, std::string_view line)>& onLine,
                            std::string* error);

    // Whether whole lines have been received but not delivered yet: Ask
    // and NextLine stop at the line they wait for and keep those after it.
    // A caller that polls Descriptor() calls ReadAvailable first while
    // this is true, since the socket itself no longer shows them.
    bool HasPendingLines() const;

    // Sends the request and waits for its answer, at most `patience`;
    // events that arrive meanwhile go to onEvent when given. nullopt, with
    // the reason, when the server goes away or does not answer in time.
    // The request goes with an id of this client's own, and only the
    // answer with that id ends the wait; other answers are dropped. When
    // the patience runs out the server is taken to be gone: the
    // connection is closed (a key it may still carry out is then undone by
    // the server, as for any client gone without its goodbye).
    std::optional<Answer> Ask(const Request& request, std::chrono::milliseconds patience, std::string* error,
                              const std::function<void(const Event&)>& onEvent = {});

    // Waits at most `patience` (kNoLimit: for as long as it takes) for the
    // next line from the server, answer or event, and returns it; `line`,
    // when given, gets it as sent. nullopt, with the reason, when the
    // server closed the connection or sent what is not a line of the
    // protocol (the connection is then closed), or when the patience ran
    // out or the wait was interrupted (the connection then stays).
    std::optional<ServerLine> NextLine(std::chrono::milliseconds patience, std::string* error,
                                       std::string* line = nullptr);

    // Leaves in order and makes sure the server took it: sends the
    // goodbye, waits at most `patience` for its answer, and closes. True
    // when the server answered it as done; what this client keyed then
    // stays keyed. The connection is closed in every case.
    bool Goodbye(std::chrono::milliseconds patience, std::string* error);

    // Ends the connection: a goodbye first when `orderly`, sent without
    // waiting for room or for its answer (Goodbye waits for both).
    void Close(bool orderly = false);

private:
    enum class WaitResult { Ready, TimedOut, Interrupted, Failed };
    using Clock = std::chrono::steady_clock;
    using LineHandler = std::function<void(const ServerLine&, std::string_view)>;

    WaitResult WaitFor(short events, std::optional<Clock::time_point> deadline, std::string* error) const;
    // Reads once; 1: bytes came, 0: nothing there now, -1: the connection
    // ended or failed (closed, with the reason).
    int ReadOnce(std::string* error);
    // Delivers the whole lines held, until `stop` says so after one.
    bool DeliverHeld(const LineHandler& onLine, std::string* error, const std::function<bool()>& stop);
    // Waits for the first line `wanted` takes, handing the others to
    // `other` meanwhile; nullopt when the deadline came (error "timed
    // out"), the wait was interrupted, or the connection ended; `ending`
    // says which.
    std::optional<ServerLine> Wait(std::optional<Clock::time_point> deadline, std::string* error, std::string* line,
                                   const std::function<bool(const ServerLine&)>& wanted,
                                   const std::function<void(const ServerLine&)>& other, WaitResult* ending);
    void Drop(); // closes the socket and forgets what it held

    int m_fd = -1;
    std::string m_input;
    int m_nextId = 1;
    int m_interruptFd = -1;
    bool m_serverAbsent = false;
};

} // namespace control
