/*
 * Serves the web panel over HTTP and WebSocket. The listener hands each accepted socket to an
 * HttpSession, which reads a request, checks it, answers it and reads the next; a request for /ws
 * moves the stream into a PanelSocket, which passes the page's requests to the station and sends
 * back answers, events and log lines. Between calls a session or socket is kept alive by the
 * handlers of its pending operations, while the list in Shared holds it weakly. Read and write
 * handlers look at m_ended before going on, since the connection may have been ended while they
 * waited.
 */
#include "server/web/WebServer.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "server/app/Log.h"
#include "server/control/LogEvent.h"
#include "server/net/ClientIdentity.h"
#include "server/net/RefusalLog.h"
#include "server/web/PanelPage.h"
#include "server/web/WebRequestCheck.h"
#include "server/web/WebToken.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr const char* kProtocol = "web";
// ZORVANE_VERSION must be a string literal: the two are joined at compile time.
const std::string kServerName = "zorvaned/" ZORVANE_VERSION;

// Beast's string view as the standard one, without a copy: the result is good only as long as the
// request it points into.
std::string_view View(beast::string_view text)
{
    return {text.data(), text.size()};
}

// What every connection is to the server: something the gate may close.
class WebConnection {
public:
    virtual ~WebConnection() = default;
    virtual void Stop() = 0;
    // True as soon as the connection is over, which may be well before the object dies. An
    // HttpSession says so from the moment its stream goes to a PanelSocket.
    virtual bool Ended() const = 0;
    virtual bool IsSocket() const = 0;
    virtual const Client& Who() const = 0;
    // When the last request that passed its check came, or, before the first one, when the
    // connection object was made.
    virtual std::chrono::steady_clock::time_point LastRequest() const = 0;
};

} // namespace

// What the server, the listener's callback and the connections have in common. They hold it by
// shared_ptr, so it may outlive the WebServer; the station and the log tap are only referred to
// and must live long enough by themselves.
struct WebServer::Shared {
    Shared(asio::io_context& context, StationControl& s, LogTap* l, WebAccess a)
        : io(context), station(s), log(l), access(std::move(a))
    {
    }

    // Clears out dead and ended entries before adding, so the list holds no more than the open
    // connections and those that ended since the last Add.
    void Add(const std::shared_ptr<WebConnection>& connection)
    {
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const std::weak_ptr<WebConnection>& weak) {
                                             const std::shared_ptr<WebConnection> c = weak.lock();
                                             return !c || c->Ended();
                                         }),
                          connections.end());
        connections.push_back(connection);
    }

    asio::io_context& io;
    StationControl& station;
    // May be null: a watch then sends no log lines.
    LogTap* log;
    const WebAccess access;
    std::vector<std::weak_ptr<WebConnection>> connections;
    std::chrono::milliseconds socketIdle = WebServer::kSocketIdle;
    // Set by Close and never set back; the accept callback drops the sockets that still arrive.
    bool closed = false;
};

namespace {

using Shared = WebServer::Shared;

// The browser has shown the token, or none is needed.
bool Authorized(const Shared& shared, const http::request_header<>& header)
{
    // Without remote access no token is asked for, and the cookie is not looked at.
    if (!shared.access.remote)
        return true;
    const std::optional<std::string_view> cookie = RequestCookie(header, kWebTokenCookie);
    return cookie && SameToken(*cookie, shared.access.token);
}

// The path of the target, without its query.
std::string_view PathOf(const http::request_header<>& header)
{
    const std::string_view target = View(header.target());
    // Without a '?' find gives npos and substr takes the whole target. "/?token=wrong", where
    // TakeToken sends a browser back, gives "/".
    return target.substr(0, target.find('?'));
}

// A form's field, as it came (form encoding left alone: a token has no
// character it would change).
std::optional<std::string_view> FormField(std::string_view body, std::string_view name)
{
    // Cuts the body at each '&': in "a=1&token=xy" the first pair does not match the name "token"
    // and the second gives "xy". The first field of that name wins.
    while (!body.empty()) {
        const std::size_t end = body.find('&');
        const std::string_view pair = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        // The size is compared first, so that pair[name.size()] is in range. The '=' must follow
        // the name directly: "tokens=1" is not a "token", while "token=" is one with an empty
        // value.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
    }
    return std::nullopt;
}

// One WebSocket: the page as a client of the station.
class PanelSocket final : public WebConnection, public std::enable_shared_from_this<PanelSocket> {
public:
    PanelSocket(beast::tcp_stream stream, std::shared_ptr<Shared> shared, Client client, std::shared_ptr<void> token)
        : m_ws(std::move(stream)), m_shared(std::move(shared)), m_client(std::move(client)), m_token(std::move(token))
    {
    }

    // Answers the upgrade request that HttpSession has read, then starts the read loop. The
    // options are set before async_accept because the handshake already uses them.
    void Accept(Request request)
    {
        // The WebSocket stream keeps time-outs of its own; the limit left over from HttpSession's
        // read would otherwise still apply.
        beast::get_lowest_layer(m_ws).expires_never();
        websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.idle_timeout = m_shared->socketIdle;
        // Beast pings a quiet peer before the idle time is up, so a browser that is there but says
        // nothing stays, while one that no longer answers makes the read fail.
        timeout.keep_alive_pings = true;
        m_ws.set_option(timeout);
        m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, kServerName);
        }));
        // A longer message fails the read, and Received then ends the connection.
        m_ws.read_message_max(control::kMaxLine);
        m_ws.text(true);
        m_ws.async_accept(request, [self = shared_from_this()](const beast::error_code& error) {
            if (self->m_ended)
                return;
            if (error)
                return self->End(false, "handshake failed: " + error.message());
            LogVerbose(self->m_client.Label() + ": WebSocket open");
            self->Read();
        });
    }

    // Closes the TCP connection at once: no close frame goes out, and messages still waiting are
    // not sent.
    void Stop() override { End(false, "closed by the server"); }
    bool Ended() const override { return m_ended; }
    bool IsSocket() const override { return true; }
    const Client& Who() const override { return m_client; }
    std::chrono::steady_clock::time_point LastRequest() const override { return m_lastRequest; }

private:
    void Read()
    {
        m_ws.async_read(m_in, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
            self->Received(error);
        });
    }

    void Received(const beast::error_code& error)
    {
        if (m_ended)
            return;
        // A close frame from the browser is not an orderly end for the station; only a goodbye
        // request makes it one.
        if (error == websocket::error::closed)
            return End(false, "closed by the browser");
        if (error)
            return End(false, error.message());
        if (!m_ws.got_text())
            return CloseFor("a binary message");
        // Copied out before the buffer is emptied. Without the consume the next message would be
        // appended to this one.
        const std::string text = beast::buffers_to_string(m_in.data());
        m_in.consume(m_in.size());
        std::string why;
        const std::optional<control::Request> request = control::ParseRequest(text, &why);
        if (!request)
            return CloseFor("not a request (" + why + ")");
        m_lastRequest = std::chrono::steady_clock::now();
        Handle(*request);
        // Handle may have ended the socket (too many messages waiting) or begun to close it
        // (goodbye). The answer to a command need not have come yet: further requests are read
        // meanwhile.
        if (!m_ended && !m_closing)
            Read();
    }

    void Handle(const control::Request& request)
    {
        switch (request.kind) {
        case control::RequestKind::Watch:
            return Watch(request);
        case control::RequestKind::Goodbye: {
            control::Answer answer = AnswerNow(request);
            answer.reason = "goodbye";
            // The answer must be queued before CloseAfterWrites, since Send takes nothing once
            // m_closing is set. m_orderly lets End tell the station that the client took its
            // leave.
            Send(control::AnswerLine(answer));
            m_orderly = true;
            return CloseAfterWrites(websocket::close_code::normal, "goodbye");
        }
        default:
            if (Verbose())
                LogVerbose(m_client.Label() + ": " + control::RequestLine(request));
            // The callback holds the socket weakly: an answer that comes after the socket is gone
            // is dropped, and waiting for one does not keep the socket alive.
            m_shared->station.Command(request, m_client,
                                      [weak = weak_from_this()](control::Answer answer) {
                                          if (const std::shared_ptr<PanelSocket> self = weak.lock())
                                              self->Send(control::AnswerLine(answer));
                                      });
            return;
        }
    }

    // The common part of the answers given here without a station command: the request's kind and
    // id go back with the station's unit and port as they are now. The caller adds the reason.
    control::Answer AnswerNow(const control::Request& request) const
    {
        const control::Station now = m_shared->station.Now();
        control::Answer answer;
        answer.request = request.kind;
        answer.id = request.id;
        answer.outcome = control::Outcome::Done;
        answer.unit = now.unit;
        answer.port = now.port;
        return answer;
    }

    // The answer, the station now, the log's last lines when asked for,
    // and from then on each event. Once a watch runs, a second one only
    // answers and sends the station now again.
    void Watch(const control::Request& request)
    {
        control::Answer answer = AnswerNow(request);
        answer.reason = "watching";
        Send(control::AnswerLine(answer));
        // Subscribed before the state is read below, so that a change between the two still
        // reaches the browser as an event. The callback is weak for the same reason as a
        // command's.
        if (!m_watch)
            m_watch = m_shared->station.Watch([weak = weak_from_this()](const control::Event& event) {
                if (const std::shared_ptr<PanelSocket> self = weak.lock())
                    self->Send(control::EventLine(event),
                               event.kind == control::EventKind::State ? Kind::State
                               : event.kind == control::EventKind::Log ? Kind::Log
                                                                        : Kind::Other);
            });
        control::Event now;
        now.kind = control::EventKind::State;
        now.time = control::UtcText(control::UnixMillisecondsNow());
        now.station = m_shared->station.Now();
        Send(control::EventLine(now), Kind::State);
        // Looked at apart from m_watch: a later watch that asks for the log gets it when the
        // earlier one did not, and one that asks twice does not get each line twice.
        if (request.log && m_shared->log && !m_logListen) {
            std::vector<LoggedLine> recent;
            m_logListen = m_shared->log->Listen(
                [weak = weak_from_this()](const LoggedLine& line) {
                    if (const std::shared_ptr<PanelSocket> self = weak.lock())
                        self->Send(control::EventLine(LogEvent(line)), Kind::Log);
                },
                &recent);
            for (const LoggedLine& line : recent)
                Send(control::EventLine(LogEvent(line)), Kind::Log);
        }
    }

    // What a message is, for what becomes of it while it waits for a
    // browser that is slow to take it: only the newest state is worth
    // sending, and log lines beyond a backlog are left out (and counted in
    // a line of their own); answers and the other events are never
    // dropped, and a browser that lets kQueueLimit of them wait is let go.
    enum class Kind { State, Log, Other };
    struct Message {
        std::string text;
        Kind kind;
    };

    // Queues one message and starts writing when no write is under way. Beast allows one
    // async_write at a time on a stream, so Write's handler sends the others in turn. Send may end
    // the connection itself, which is why Received looks at m_ended after Handle.
    void Send(std::string text, Kind kind = Kind::Other)
    {
        if (m_ended || m_closing)
            return;
        // The one being written, if any, is the front; the rest wait.
        const auto waiting = m_out.begin() + (m_writing ? 1 : 0);
        // A message being written is left alone, because async_write still points at its text. The
        // new state goes to the end, not to the old one's place: with a state and then a log line
        // waiting, the log line now goes first and the new state after it.
        if (kind == Kind::State) {
            m_out.erase(std::remove_if(waiting, m_out.end(), [](const Message& m) { return m.kind == Kind::State; }),
                        m_out.end());
        } else if (kind == Kind::Log) {
            const auto lines = std::count_if(waiting, m_out.end(), [](const Message& m) { return m.kind == Kind::Log; });
            // A line beyond the backlog is only counted, so a slow browser loses log lines but not
            // its connection over them.
            if (static_cast<std::size_t>(lines) >= WebServer::kLogBacklog) {
                ++m_linesLeftOut;
                return;
            }
            // Queued ahead of the line that follows the gap, so the note stands where the lines
            // are missing. The note is not held to the backlog itself: with one place left, note
            // and line bring the count to kLogBacklog + 1.
            NoteLinesLeftOut();
        } else if (static_cast<std::size_t>(std::count_if(waiting, m_out.end(), [](const Message& m) {
                       return m.kind == Kind::Other;
                   })) >= WebServer::kQueueLimit) {
            LogRefusal(m_client.address, kProtocol, "browser not taking its messages; connection closed");
            // End rather than CloseAfterWrites: a browser that does not read would hold up the
            // waiting messages and the close frame behind them.
            return End(false, "not reading");
        }
        m_out.push_back({std::move(text), kind});
        if (!m_writing)
            Write();
    }

    // Once there is room again, how many lines were left out.
    void NoteLinesLeftOut()
    {
        // The note is only queued here; the caller must see to it that a write is started. The
        // count goes back to zero, so that each gap is told of by itself.
        if (m_linesLeftOut == 0)
            return;
        control::Event note;
        note.kind = control::EventKind::Log;
        note.time = control::UtcText(control::UnixMillisecondsNow());
        note.level = "warning";
        note.line = std::to_string(m_linesLeftOut) + " log lines left out: the browser took them too slowly";
        m_linesLeftOut = 0;
        m_out.push_back({control::EventLine(note), Kind::Log});
    }

    // Sends the front of m_out, which must not be empty. The message stays in the queue until the
    // handler pops it, because the buffer points into it; adding at the end of a deque does not
    // move the elements already there.
    void Write()
    {
        m_writing = true;
        m_ws.async_write(asio::buffer(m_out.front().text),
                         [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                             self->m_writing = false;
                             if (self->m_ended)
                                 return;
                             if (error)
                                 return self->End(false, error.message());
                             self->m_out.pop_front();
                             // The queue has run dry, so lines left out since the last note are
                             // told of now, even if no further log line comes.
                             if (self->m_out.empty() && !self->m_closing)
                                 self->NoteLinesLeftOut();
                             if (!self->m_out.empty())
                                 return self->Write();
                             // CloseAfterWrites had to wait for the queue; it is empty now, and
                             // the close frame can go.
                             if (self->m_closeCode)
                                 self->CloseNow();
                         });
    }

    // A message the panel does not take ends the connection: it is no
    // page of ours, or one gone wrong.
    void CloseFor(const std::string& what)
    {
        LogRefusal(m_client.address, kProtocol, "WebSocket message not of the protocol; connection closed", what);
        CloseAfterWrites(websocket::close_code::policy_error, "not a request of the control protocol");
    }

    void CloseAfterWrites(websocket::close_code code, const char* reason)
    {
        // The messages before it go first, the close frame last; Send
        // takes nothing more.
        m_closeCode = code;
        m_closeReason = reason;
        // With nothing on its way the close starts here; otherwise Write's handler starts it after
        // the last waiting message.
        if (!m_writing && m_out.empty())
            CloseNow();
        // Set also while the close still waits: from here Send queues nothing and Received asks
        // for no further message.
        m_closing = true;
    }

    void CloseNow()
    {
        m_closing = true;
        const websocket::close_reason reason(*m_closeCode, m_closeReason);
        // Cleared once its value is in `reason`, so that Write's handler cannot start a second
        // close.
        m_closeCode.reset();
        // Beast sends the close frame and waits for the browser's. An error is ignored, since the
        // connection is over either way, and an end after a goodbye stays orderly.
        m_ws.async_close(reason, [self = shared_from_this()](const beast::error_code&) {
            self->End(self->m_orderly, self->m_orderly ? "said goodbye" : "closed for its message");
        });
    }

    // Where each socket's life ends, whatever the cause; only the first call does anything.
    // `orderly` is true only when the close after a goodbye has run its course: a write that fails
    // before that ends the socket as not orderly.
    void End(bool orderly, const std::string& why)
    {
        if (m_ended)
            return;
        // Set before the steps below, so that a call from them back into Stop or Send finds
        // nothing to do.
        m_ended = true;
        if (Verbose())
            LogVerbose(m_client.Label() + ": gone, " + why);
        m_watch.reset();
        m_logListen.reset();
        beast::get_lowest_layer(m_ws).close();
        // Let go here and not left to the destructor, because the handlers of cancelled operations
        // may keep the object alive a little longer.
        m_token.reset();
        m_shared->station.ClientGone(m_client, orderly);
    }

    websocket::stream<beast::tcp_stream> m_ws;
    std::shared_ptr<Shared> m_shared;
    Client m_client;
    // Handed over by the listener with the connection; not the panel's token, which is in
    // WebAccess.
    std::shared_ptr<void> m_token;
    beast::flat_buffer m_in;
    // While m_writing is set, the front is the message being written and the rest wait in order.
    std::deque<Message> m_out;
    std::uint64_t m_linesLeftOut = 0;
    std::shared_ptr<void> m_watch;
    std::shared_ptr<void> m_logListen;
    // Holds a value only from CloseAfterWrites until CloseNow.
    std::optional<websocket::close_code> m_closeCode;
    const char* m_closeReason = "";
    std::chrono::steady_clock::time_point m_lastRequest = std::chrono::steady_clock::now();
    bool m_writing = false;
    // Closing but not yet ended: queued messages and the close frame may still be on their way
    // out.
    bool m_closing = false;
    bool m_orderly = false;
    bool m_ended = false;
};

// One HTTP connection, request after request, until it is upgraded to a
// WebSocket or ends.
class HttpSession final : public WebConnection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared, Client client, std::shared_ptr<void> token)
        : m_stream(std::move(socket)), m_shared(std::move(shared)), m_client(std::move(client)),
          m_token(std::move(token))
    {
    }

    void Start()
    {
        if (Verbose())
            LogVerbose(m_client.Label() + ": connected");
        Read();
    }

    void Stop() override { End("closed by the server"); }
    bool Ended() const override { return m_ended; }
    bool IsSocket() const override { return false; }
    const Client& Who() const override { return m_client; }
    std::chrono::steady_clock::time_point LastRequest() const override { return m_lastRequest; }

private:
    void Read()
    {
        // A parser takes one message only, so each request gets a new one. m_buffer is kept, as it
        // may already hold the beginning of the next request.
        m_parser.emplace();
        m_parser->header_limit(WebServer::kHeaderLimit);
        m_parser->body_limit(WebServer::kBodyLimit);
        // One limit for the wait and the whole request together: bytes that trickle in do not
        // extend it.
        m_stream.expires_after(WebServer::kRequestTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                             self->Received(error);
                         });
    }

    void Received(const beast::error_code& error)
    {
        if (m_ended)
            return;
        // The client closed between two requests. A connection that breaks off inside one comes as
        // another error and is logged below as a broken request.
        if (error == http::error::end_of_stream)
            return End("closed by the client");
        if (error == beast::error::timeout)
            return End("idle or stalled for " + std::to_string(WebServer::kRequestTimeout.count()) + " s");
        if (error == http::error::header_limit || error == http::error::body_limit) {
            // Built once, as the limits are constants: the text is the same at each refusal.
            static const std::string why = "request over its limits (" +
                                           std::to_string(WebServer::kHeaderLimit / 1024) + " KiB of header, " +
                                           std::to_string(WebServer::kBodyLimit / 1024) +
                                           " KiB of body); connection closed";
            LogRefusal(m_client.address, kProtocol, why);
            // The rest of the request is still unread, so nothing further could be parsed on this
            // connection; it ends with the answer.
            return Answer(Status(http::status::payload_too_large, false));
        }
        if (error) {
            LogRefusal(m_client.address, kProtocol, "broken HTTP request; connection closed", error.message());
            return End("broken HTTP");
        }
        Serve(m_parser->release());
    }

    // A response with the fields every answer has.
    Response Status(http::status status, bool keepAlive) const
    {
        // Beast writes HTTP/1.1 as 11.
        Response response{status, 11};
        response.set(http::field::server, kServerName);
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("X-Frame-Options", "DENY");
        response.set("Referrer-Policy", "same-origin");
        response.keep_alive(keepAlive);
        // Sets Content-Length to 0, so that on a kept connection the client knows the answer ends
        // with its header.
        response.prepare_payload();
        return response;
    }

    Response Body(http::status status, bool keepAlive, std::string type, std::string body) const
    {
        Response response = Status(status, keepAlive);
        response.set(http::field::content_type, type);
        response.body() = std::move(body);
        // Needed again, since the body was still empty when Status did it: "not found" with its
        // line end now gives a Content-Length of 10.
        response.prepare_payload();
        return response;
    }

    // Checks the request before anything else, then chooses the answer by path. Each way through
    // must end in one Answer or in Upgrade: without either, no operation would be pending and the
    // connection would be dropped unanswered.
    void Serve(Request request)
    {
        const bool keepAlive = request.keep_alive();
        if (const std::optional<WebRefusal> refusal = WhyWebRequestRefused(request, m_shared->access.remote)) {
            LogRefusal(m_client.address, kProtocol, refusal->why, refusal->detail);
            return Answer(Status(http::status::forbidden, false));
        }
        m_lastRequest = std::chrono::steady_clock::now();
        const std::string_view path = PathOf(request);
        const http::verb method = request.method();
        if (Verbose())
            LogVerbose(m_client.Label() + ": " + std::string(View(request.method_string())) + " " +
                       std::string(View(request.target())).substr(0, 80));

        if (path == "/ws") {
            // This also demands a GET, so the method needs no check of its own here.
            if (!websocket::is_upgrade(request))
                return Answer(Body(http::status::bad_request, keepAlive, "text/plain; charset=utf-8",
                                   "a WebSocket upgrade only\n"));
            if (!Authorized(*m_shared, request)) {
                LogRefusal(m_client.address, kProtocol, "WebSocket without the panel's token");
                return Answer(Status(http::status::forbidden, false));
            }
            return Upgrade(std::move(request));
        }
        if (path == "/" || path == "/index.html") {
            if (method != http::verb::get)
                return NotAllowed("GET", keepAlive);
            // The page is given without asking for the token; of these paths only /ws demands it.
            return ServePage(keepAlive);
        }
        if (path == "/session") {
            if (method != http::verb::get)
                return NotAllowed("GET", keepAlive);
            // The cookie is HttpOnly, so a script cannot read it; this answer says whether the
            // request carried the right one.
            const char* token = !m_shared->access.remote ? "none" : Authorized(*m_shared, request) ? "ok" : "needed";
            return Answer(Body(http::status::ok, keepAlive, "application/json",
                               std::string("{\"token\":\"") + token + "\"}"));
        }
        // Without remote access this path does not exist, and the request falls through to the
        // answers at the end.
        if (path == "/token" && m_shared->access.remote) {
            if (method != http::verb::post)
                return NotAllowed("POST", keepAlive);
            return TakeToken(request, keepAlive);
        }
        if (method != http::verb::get && method != http::verb::post)
            return NotAllowed("GET, POST", keepAlive);
        return Answer(Body(http::status::not_found, keepAlive, "text/plain; charset=utf-8", "not found\n"));
    }

    void NotAllowed(const char* allow, bool keepAlive)
    {
        Response response = Status(http::status::method_not_allowed, keepAlive);
        response.set(http::field::allow, allow);
        Answer(std::move(response));
    }

    void ServePage(bool keepAlive)
    {
        std::string error;
        // Made anew for each response. The same value must go into the page and into the policy
        // below, or the browser would apply neither the page's script nor its style.
        const std::optional<std::string> nonce = RandomHex(16, &error);
        if (!nonce) {
            Log(LogKind::Error, "web: " + error);
            return Answer(Status(http::status::internal_server_error, false));
        }
        Response response = Body(http::status::ok, keepAlive, "text/html; charset=utf-8", PanelPage(*nonce));
        // What is not named falls under default-src 'none'. form-action, base-uri and
        // frame-ancestors are not covered by default-src and need entries of their own; 'self'
        // keeps connections and form posts to the panel's own origin.
        response.set("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + *nonce +
                                                    "'; style-src 'nonce-" + *nonce +
                                                    "'; connect-src 'self'; form-action 'self'; base-uri 'none'; "
                                                    "frame-ancestors 'none'");
        Answer(std::move(response));
    }

    // The token form's answer: back to the page either way, with the
    // cookie when the token is right.
    void TakeToken(const Request& request, bool keepAlive)
    {
        const std::optional<std::string_view> given = FormField(request.body(), "token");
        const bool right = given && SameToken(*given, m_shared->access.token);
        // A 303 makes the browser fetch the new location with GET, so that loading the page again
        // does not post the token again.
        Response response = Status(http::status::see_other, keepAlive);
        if (right) {
            response.set(http::field::location, "/");
            // The cookie's value is the token itself, which Authorized compares at each later
            // request. Max-Age counts in seconds; without it the cookie would last only for the
            // browser's session.
            response.set(http::field::set_cookie, std::string(kWebTokenCookie) + "=" + m_shared->access.token +
                                                      "; Path=/; Max-Age=" +
                                                      std::to_string(std::chrono::seconds(WebServer::kCookieLife).count()) +
                                                      "; HttpOnly; SameSite=Strict");
            Log(LogKind::Info, "web: " + m_client.address + " gave the panel's token");
        } else {
            response.set(http::field::location, "/?token=wrong");
            LogRefusal(m_client.address, kProtocol, "wrong token for the panel");
        }
        Answer(std::move(response));
    }

    // Hands the stream and the listener's token to a PanelSocket. With m_ended set, End and Stop
    // do nothing here any more and so leave the moved-from stream alone; as no new read is
    // started, the session goes away once its last handler has returned.
    void Upgrade(Request request)
    {
        m_ended = true; // as an HTTP connection; the socket takes over
        auto socket = std::make_shared<PanelSocket>(std::move(m_stream), m_shared, m_client, std::move(m_token));
        // Add clears out this session's entry, as ended, and puts the socket into the list.
        m_shared->Add(socket);
        socket->Accept(std::move(request));
    }

    void Answer(Response response)
    {
        // async_write works on the response by reference, so it must live until the handler has
        // run; the handler's own pointer sees to that.
        m_response = std::make_shared<Response>(std::move(response));
        m_stream.expires_after(WebServer::kRequestTimeout);
        http::async_write(m_stream, *m_response,
                          [self = shared_from_this(), response = m_response](const beast::error_code& error,
                                                                              std::size_t) {
                              if (self->m_ended)
                                  return;
                              if (error)
                                  return self->End(error.message());
                              if (!response->keep_alive()) {
                                  beast::error_code ignored;
                                  // Marks the end of the stream behind the answer before End
                                  // closes the socket.
                                  self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                  return self->End("answered");
                              }
                              self->Read();
                          });
    }

    // Unlike the end of a PanelSocket this tells the station nothing: an HttpSession sends it no
    // commands and watches nothing.
    void End(const std::string& why)
    {
        if (m_ended)
            return;
        m_ended = true;
        if (Verbose())
            LogVerbose(m_client.Label() + ": gone, " + why);
        m_stream.close();
        m_token.reset();
    }

    beast::tcp_stream m_stream;
    std::shared_ptr<Shared> m_shared;
    Client m_client;
    std::shared_ptr<void> m_token;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::shared_ptr<Response> m_response;
    std::chrono::steady_clock::time_point m_lastRequest = std::chrono::steady_clock::now();
    bool m_ended = false;
};

} // namespace

// The callback holds the shared state and not the server, so a late call still finds `closed`.
// m_shared must be initialised before m_listener, because the capture copies it.
WebServer::WebServer(asio::io_context& io, StationControl& station, LogTap* log, WebAccess access, Admit admit)
    : m_shared(std::make_shared<Shared>(io, station, log, std::move(access))),
      m_listener(io, kProtocol, std::move(admit),
                 [shared = m_shared](tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<void> token) {
                     // Returning destroys the socket, which closes it, and lets go of the token.
                     if (shared->closed)
                         return;
                     auto session =
                         std::make_shared<HttpSession>(std::move(socket), shared, MakeClient(peer, kProtocol), std::move(token));
                     shared->Add(session);
                     session->Start();
                 })
{
}

WebServer::~WebServer()
{
    Close();
}

bool WebServer::Listen(const tcp::endpoint& where, std::string* error, boost::system::error_code* code)
{
    return m_listener.Listen(where, error, code);
}

std::vector<tcp::endpoint> WebServer::LocalEndpoints() const
{
    return m_listener.LocalEndpoints();
}

void WebServer::Close()
{
    // The destructor closes too, so a second call must do nothing.
    if (m_shared->closed)
        return;
    m_shared->closed = true;
    m_listener.Stop();
    // Taken out of the shared state first, so that nothing set off by a Stop can change the list
    // while it is walked.
    const std::vector<std::weak_ptr<WebConnection>> connections = std::move(m_shared->connections);
    m_shared->connections.clear();
    for (const std::weak_ptr<WebConnection>& weak : connections)
        if (const std::shared_ptr<WebConnection> connection = weak.lock())
            connection->Stop();
}

std::vector<OpenConnection> WebServer::Connections() const
{
    std::vector<OpenConnection> open;
    for (const std::weak_ptr<WebConnection>& weak : m_shared->connections) {
        const std::shared_ptr<WebConnection> connection = weak.lock();
        if (!connection || connection->Ended())
            continue;
        // The closure holds the connection weakly: the caller may keep it beyond the connection's
        // end, and calling it then does nothing.
        open.push_back({connection->Who(), connection->LastRequest(), [weak] {
                            if (const std::shared_ptr<WebConnection> c = weak.lock())
                                c->Stop();
                        }});
    }
    return open;
}

// Applies to sockets accepted from now on: Accept reads the value once, and open sockets keep
// theirs.
void WebServer::SetSocketIdle(std::chrono::milliseconds idle)
{
    m_shared->socketIdle = idle;
}

// Ended sockets may stay in the list until the next Add, so they are passed over here.
std::size_t WebServer::Sockets() const
{
    return static_cast<std::size_t>(
        std::count_if(m_shared->connections.begin(), m_shared->connections.end(), [](const auto& weak) {
            const std::shared_ptr<WebConnection> connection = weak.lock();
            return connection && !connection->Ended() && connection->IsSocket();
        }));
}

} // namespace server
