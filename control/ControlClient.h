// The one client of zorvaned's control socket, for the window and for
// zorvane-ctl: POSIX sockets and the protocol's lines (Protocol.h).
//
// Nothing here waits unless asked to: a program with an event loop (the
// window) watches Descriptor() for input and calls ReadAvailable; a
// command-line program calls Ask, which waits for the answer at most the
// patience it is given.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "control/Protocol.h"

namespace control {

class ControlClient {
public:
    ControlClient();
    ~ControlClient(); // closes the connection without a goodbye
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Connects to the server's socket. False, with the reason in `error`,
    // when nothing listens there (no server runs) or it cannot be reached.
    // Never waits: a Unix socket's connect completes or fails at once.
    bool Connect(const std::string& path, std::string* error);
    bool Connected() const;
    // The connected socket (close-on-exec, non-blocking), or -1.
    int Descriptor() const;

    // Sends one request line. False, with the reason, when the server has
    // gone (the connection is then closed).
    bool Send(const Request& request, std::string* error);

    // Reads what has arrived without waiting and calls onLine for each
    // whole line, in order. False, with the reason, when the server closed
    // the connection or sent what is not a line of the protocol (the
    // connection is then closed); lines before that are still delivered.
    bool ReadAvailable(const std::function<void(const ServerLine&)>& onLine, std::string* error);

    // Sends the request and waits for its answer, at most `patience`;
    // events that arrive meanwhile go to onEvent when given. nullopt, with
    // the reason, when the server goes away or does not answer in time.
    std::optional<Answer> Ask(const Request& request, std::chrono::milliseconds patience, std::string* error,
                              const std::function<void(const Event&)>& onEvent = {});

    // Ends the connection: a goodbye first when `orderly`.
    void Close(bool orderly = false);

private:
    int m_fd = -1;
    std::string m_input;
    int m_nextId = 1;
};

} // namespace control
