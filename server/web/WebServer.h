// The web panel: zorvaned's page for a browser, and the WebSocket over
// which the page is a client of the station, on one address
// (127.0.0.1:4540 by default).
//
//   GET /          the page (PanelPage.h), always: it holds no state
//   GET /session   {"token":"none"} on a loopback listener, else
//                  {"token":"ok"} or {"token":"needed"}: whether this
//                  browser has shown the token
//   POST /token    the page's form, token=...: right, and the answer sets
//                  the cookie and sends the browser back to /; wrong, and
//                  back to /?token=wrong. Only where a token is needed.
//   GET /ws        the WebSocket upgrade: the control protocol's objects
//                  (control/Protocol.h), one a text message; where a token
//                  is needed, only with its cookie
// Anything else answers 404 (405 for a method other than GET and POST).
//
// Every request, the upgrade included, first passes WhyWebRequestRefused
// (WebRequestCheck.h); a refused one is answered 403, its connection
// ends, and nothing of it is done. Refusals go to the refusal log.
//
// The WebSocket is a client of the station of its own (protocol "web",
// named by its address as the log names every client): key, unkey, state
// and force-rx go to StationControl::Command, each answered with the
// answer's object; watch answers, sends the station now as a state
// event, with "log":true the log's last lines as log events, and from
// then on every event as it happens, pushed, never polled. goodbye is
// answered and the socket closed: the station hears an orderly end. Any
// other end (the tab closed, the connection lost, a message that is no
// request, a browser that stopped reading) is abrupt, and undoes the key
// of a client that keyed last, as a rigctl client's end without q does.
//
// Connections are admitted by the gate (the same --allow and the same
// limit as the other ports) and hold its token for their life. Everything
// runs on the io_context's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/control/StationControl.h"
#include "server/net/ConnectionGate.h"
#include "server/net/Listener.h"

namespace server {

class LogTap;

// How the panel guards itself.
struct WebAccess {
    // Needs the token: the listener is not on loopback, or is treated as
    // if it were not. Any Host then passes the checks.
    bool remote = false;
    std::string token; // the token, when remote (IsWebToken)
};

inline constexpr const char* kWebTokenCookie = "zorvane-token";

class WebServer {
public:
    using Admit = Listener::Admit;

    static constexpr std::size_t kHeaderLimit = 8 * 1024;
    static constexpr std::size_t kBodyLimit = 4 * 1024;
    // A request must come whole, and a response be taken, within this;
    // an HTTP connection idle for as long (browsers keep them) is closed.
    static constexpr std::chrono::seconds kRequestTimeout{30};
    // A WebSocket quiet for half of this is pinged; one that has not
    // answered by the end of it is gone (abrupt).
    static constexpr std::chrono::seconds kSocketIdle{20};
    // A browser slow to take its messages gets the newest state only (an
    // older one not yet sent is dropped) and at most kLogBacklog log lines
    // waiting (those beyond are left out and counted in a line). Answers
    // and the other events all wait, up to kQueueLimit: one more ends the
    // socket (abrupt). A browser that takes nothing at all, and answers no
    // ping, is gone after kSocketIdle.
    static constexpr std::size_t kLogBacklog = 100;
    static constexpr std::size_t kQueueLimit = 1024;
    // How long the cookie keeps the token in the browser.
    static constexpr std::chrono::hours kCookieLife{24 * 365};

    // log: the log's tap for the page's log lines; null: none are sent.
    WebServer(boost::asio::io_context& io, StationControl& station, LogTap* log, WebAccess access, Admit admit);
    ~WebServer(); // Close()
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on one more address. On failure returns false and says why
    // in *error, naming the address.
    // *code, when given, as for Listener::Listen.
    bool Listen(const boost::asio::ip::tcp::endpoint& where, std::string* error,
                boost::system::error_code* code = nullptr);
    std::vector<boost::asio::ip::tcp::endpoint> LocalEndpoints() const;
    // Stops listening and ends every connection; the station hears
    // ClientGone (abrupt) for each WebSocket before Close returns.
    void Close();

    // The connections open now, for the gate to close one to make room.
    std::vector<OpenConnection> Connections() const;

    // Open WebSockets, for tests and the benchmark.
    std::size_t Sockets() const;

    // For sockets opened from now on (tests shorten it).
    void SetSocketIdle(std::chrono::milliseconds idle);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    Listener m_listener;
};

} // namespace server
