// CStationLink: the window's connection to zorvaned's control socket, the
// station's one controller of the unit while it runs.
//
// The window's thread never waits on it: a request is sent at once, and the
// server's lines (answers and the watch's events) come through the message
// loop, one call of the line handler each, in the order they came. A line
// handler may show a message box: lines that come meanwhile wait, in order,
// until it returns. When the server closes the connection or sends what is
// not a line of the protocol, the lines before that are handled first, then
// the closed handler is called with the reason; the link is then closed.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "control/ControlClient.h"
#include "platform/windowing/socket_notifier.h"

class CStationLink {
public:
    using LineHandler = std::function<void(const control::ServerLine& line)>;
    using ClosedHandler = std::function<void(const std::string& reason)>;

    CStationLink(LineHandler onLine, ClosedHandler onClosed);
    // Leaves in order (Leave) when connected.
    ~CStationLink();
    CStationLink(const CStationLink&) = delete;
    CStationLink& operator=(const CStationLink&) = delete;

    // Connects to the server's socket when not connected (its default
    // place: control/SocketPath.h). FALSE, with the reason, when no server
    // answers there; that costs nothing, as a Unix socket's connect never
    // waits. TRUE when connected already.
    BOOL Connect(std::string* error);
    BOOL IsConnected() const;
    // After a failed Connect: whether no server of this user runs (no
    // socket path, nothing or a stale socket there), as against a server
    // that is there but could not be reached now (control/ControlClient.h).
    BOOL ServerAbsent() const;

    // Sends the request. FALSE, with the reason, when the server has gone:
    // the link is then closed (and the closed handler is not called).
    BOOL Send(const control::Request& request, std::string* error);

    // Closes the connection without a goodbye, as a client that went away:
    // what this client keyed is unkeyed by the server. Lines not yet
    // handled are dropped; no handler is called.
    void Drop();

    // Says goodbye and closes: what this client keyed stays keyed.
    void Leave();

private:
    struct Item {
        bool closed = false;     // the end of the connection, with reason
        control::ServerLine line;
        std::string reason;
    };

    void OnReadable();
    void HandleQueued();

    LineHandler m_onLine;
    ClosedHandler m_onClosed;
    control::ControlClient m_client;
    CSocketNotifier m_notifier;
    std::deque<Item> m_queue;
    bool m_handling = false; // a handler is running: new lines queue up
    bool m_absent = false;   // the last Connect found no server
};
