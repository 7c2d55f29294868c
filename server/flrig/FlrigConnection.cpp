#include "server/flrig/FlrigConnection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/flrig/FlrigMethods.h"
#include "server/net/HttpHost.h"
#include "server/net/RefusalLog.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// What one read asks the system for.
constexpr std::size_t kReadChunk = 16 * 1024;

// Outside input in a log line: short, whatever the client sent.
std::string Quoted(std::string_view value)
{
    constexpr std::size_t kShown = 80;
    return "\"" + std::string(value.substr(0, kShown)) + (value.size() > kShown ? "...\"" : "\"");
}

using Header = http::request_header<>;

// Whether the connection came in on a loopback address (one the system
// cannot tell counts as one).
bool ArrivedOnLoopback(const tcp::socket& socket)
{
    boost::system::error_code error;
    const tcp::endpoint local = socket.local_endpoint(error);
    return error || IsLoopback(local.address());
}

std::string_view View(beast::string_view text)
{
    return {text.data(), text.size()};
}

// Why a request is refused before anything of it is done, or nothing.
// Browsers send an Origin with every request a page makes across origins,
// and cannot send text/xml there without asking first (which is refused
// for its Origin); a page that had its own name point at this machine
// still names itself in Host.
struct Refusal {
    std::string_view why; // a fixed text: the refusal log counts by it
    std::string detail;   // what the request said, for the log line
};

std::optional<Refusal> WhyRefused(const Header& header, const tcp::socket& socket)
{
    int hosts = 0;
    int types = 0;
    std::string_view host;
    std::string_view type;
    for (const auto& field : header) {
        switch (field.name()) {
        case http::field::origin:
            return Refusal{"request from a web page", "Origin " + Quoted(View(field.value()))};
        case http::field::host:
            ++hosts;
            host = View(field.value());
            break;
        case http::field::content_type:
            ++types;
            type = View(field.value());
            break;
        default:
            break;
        }
    }
    if (hosts > 1)
        return Refusal{"request with more than one Host", {}};
    const auto foreign = [&socket](std::string_view named) {
        const std::optional<std::string_view> part = HostPart(named);
        return !(part && NamesThisMachine(*part)) && ArrivedOnLoopback(socket);
    };
    if (hosts == 1 && foreign(host))
        return Refusal{"request for another host", "Host " + Quoted(host)};
    if (const std::optional<std::string_view> authority = AbsoluteTargetAuthority(View(header.target()));
        authority && foreign(*authority))
        return Refusal{"request for another host", "target " + Quoted(View(header.target()))};
    if (types == 0)
        return Refusal{"request without a body type, not text/xml", {}};
    if (types > 1)
        return Refusal{"request with more than one body type", {}};
    if (!EqualNoCase(TrimBlanks(type.substr(0, type.find(';'))), "text/xml"))
        return Refusal{"body of another type than text/xml", "Content-Type " + Quoted(type)};
    return std::nullopt;
}

bool ExpectsContinue(const Header& header)
{
    if (header.version() < 11)
        return false;
    const auto expect = header.find(http::field::expect);
    return expect != header.end() && EqualNoCase(TrimBlanks(View(expect->value())), "100-continue");
}

const std::string kServerField = "Server: zorvaned/" ZORVANE_VERSION "\r\n";

// The answers, in the order and spelling of flrig's fields, which some
// XML-RPC clients read by their exact names.
void AnswerOk(std::string& out, std::string_view body, bool keepAlive)
{
    const std::string length = std::to_string(body.size());
    out.clear();
    out.reserve(128 + body.size());
    out += "HTTP/1.1 200 OK\r\n";
    out += kServerField;
    out += "Content-Type: text/xml\r\nContent-length: ";
    out += length;
    out += keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    out += body;
}

void AnswerNotAllowed(std::string& out, bool keepAlive)
{
    out = "HTTP/1.1 405 Method Not Allowed\r\n" + kServerField + "Allow: POST\r\nContent-length: 0\r\n" +
          (keepAlive ? "\r\n" : "Connection: close\r\n\r\n");
}

void AnswerForbidden(std::string& out)
{
    out = "HTTP/1.1 403 Forbidden\r\n" + kServerField + "Content-length: 0\r\nConnection: close\r\n\r\n";
}

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The connection, run as far as it goes without waiting: parse what has
// arrived, serve a whole request, write its answer; it waits (and only
// then arms the stall timer) for bytes that have not come, a station that
// answers later, or a client that does not take the answer at once.
class Connection final : public FlrigConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Station& station, Client client, std::shared_ptr<void> token,
               std::chrono::milliseconds stallTimeout)
        : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_methods(station), m_station(station),
          m_client(std::move(client)), m_token(std::move(token)), m_stallTimeout(stallTimeout)
    {
        boost::system::error_code error;
        m_socket.non_blocking(true, error);
    }

    void Start() override
    {
        if (Verbose())
            LogVerbose(m_client.Label() + ": connected");
        NewRequest();
        Continue();
    }
    void Stop() override { End(false, "closed by the server"); }
    bool Ended() const override { return m_ended; }
    std::chrono::steady_clock::time_point LastRequest() const override { return m_lastRequest; }

private:
    enum class Phase { Reading, Serving, Writing };
    enum class Verdict { Serve, NotAllowed, Refused };
    // After the bytes in m_out are written.
    enum class Then { Read, ReadBody, CloseOrderly, CloseRefused };

    void NewRequest()
    {
        m_parser.emplace();
        m_parser->header_limit(kHeaderLimit);
        m_parser->body_limit(kBodyLimit);
        m_headerBytes = 0;
        m_judged = false;
        m_deadlineSet = false;
        m_phase = Phase::Reading;
    }

    void Continue()
    {
        if (m_running)
            return; // the loop further up the stack goes on
        m_running = true;
        const auto self = shared_from_this();
        while (!m_ended && !m_waiting) {
            if (m_phase == Phase::Reading)
                Read();
            else if (m_phase == Phase::Writing)
                Write();
            else
                m_waiting = true; // the station's answer resumes it
        }
        m_running = false;
    }

    // Parses what has arrived; serves a whole request, or asks for more.
    void Read()
    {
        while (m_buffer.size() > 0 && !m_parser->is_done()) {
            if (!m_deadlineSet) {
                m_deadline = std::chrono::steady_clock::now() + m_stallTimeout;
                m_deadlineSet = true;
            }
            const bool inHeader = !m_parser->is_header_done();
            beast::error_code error;
            const std::size_t used = m_parser->put(m_buffer.data(), error);
            m_buffer.consume(used);
            if (inHeader)
                m_headerBytes += used;
            if (error == http::error::need_more)
                break;
            if (error)
                return Broken(error);
            if (m_parser->is_header_done() && !m_judged) {
                if (m_headerBytes > kHeaderLimit)
                    return Broken(http::error::header_limit);
                if (!Judge())
                    return;
            }
        }
        if (m_parser->is_done())
            return Dispatch();
        Receive();
    }

    // Decides what becomes of the request once its fields are in. Returns
    // false when the answer is already on its way.
    bool Judge()
    {
        m_judged = true;
        const Header& header = m_parser->get().base();
        if (const std::optional<Refusal> refusal = WhyRefused(header, m_socket)) {
            LogRefusal(m_client.address, m_client.protocol, refusal->why, refusal->detail);
            m_verdict = Verdict::Refused;
        } else {
            m_verdict = header.method() == http::verb::post ? Verdict::Serve : Verdict::NotAllowed;
        }
        if (m_parser->is_done() || !ExpectsContinue(header))
            return true;
        // A client that sent the body along without waiting needs no go-on.
        const boost::optional<std::uint64_t> length = m_parser->content_length();
        if (length && m_buffer.size() >= *length && m_verdict == Verdict::Serve)
            return true;
        // The client waits before it sends the body: ask for it only when
        // it will be served, else answer now and leave it unsent.
        if (m_verdict == Verdict::Serve) {
            m_out = kContinue;
            Send(Then::ReadBody);
        } else {
            if (m_verdict == Verdict::Refused)
                AnswerForbidden(m_out);
            else
                AnswerNotAllowed(m_out, false);
            Send(Then::CloseRefused);
        }
        return false;
    }

    void Dispatch()
    {
        ++m_requests;
        m_keepAlive = m_parser->get().keep_alive();
        if (m_verdict == Verdict::Refused) {
            AnswerForbidden(m_out);
            return Send(Then::CloseRefused);
        }
        if (m_verdict == Verdict::NotAllowed) {
            AnswerNotAllowed(m_out, m_keepAlive);
            return Send(m_keepAlive ? Then::Read : Then::CloseOrderly);
        }
        // Only a request served is activity: refused ones keep no
        // connection from being closed to make room.
        m_lastRequest = std::chrono::steady_clock::now();
        const std::string body = std::move(m_parser->get().body());
        m_phase = Phase::Serving;
        const std::uint64_t serial = ++m_serial;
        m_methods.CallBody(body, m_client, [self = shared_from_this(), serial](std::string answer) {
            self->Answered(serial, answer);
        });
    }

    void Answered(std::uint64_t serial, std::string_view body)
    {
        // One answer per request, whatever the station does.
        if (m_ended || serial != m_serial || m_phase != Phase::Serving)
            return;
        AnswerOk(m_out, body, m_keepAlive);
        Send(m_keepAlive ? Then::Read : Then::CloseOrderly);
        m_waiting = false;
        Continue();
    }

    void Send(Then then)
    {
        m_sent = 0;
        m_then = then;
        m_phase = Phase::Writing;
    }

    // Bytes for the parser: at once if they are here (a new client's first
    // request usually is), else when they come. Between requests it waits
    // without limit; in a request, until the request's deadline.
    void Receive()
    {
        boost::system::error_code error;
        const std::size_t got = m_socket.read_some(m_buffer.prepare(kReadChunk), error);
        if (!error) {
            m_buffer.commit(got);
            return; // the loop parses it
        }
        if (error != asio::error::would_block)
            return Received(error);
        if (m_parser->got_some() || m_buffer.size() > 0)
            Arm(m_deadline);
        m_waiting = true;
        m_socket.async_wait(tcp::socket::wait_read,
                            [self = shared_from_this()](const boost::system::error_code& waitError) {
                                if (self->m_ended)
                                    return;
                                self->Disarm();
                                if (waitError)
                                    return self->End(false, waitError.message());
                                self->m_waiting = false;
                                self->Continue(); // reads what came, or the end
                            });
    }

    // A read that failed: the client closed, or the connection broke.
    void Received(const boost::system::error_code& error)
    {
        if (error != asio::error::eof)
            return End(false, error.message());
        if (!m_parser->got_some() && m_buffer.size() == 0)
            return End(true, "closed by the client");
        beast::error_code ignored;
        m_parser->put_eof(ignored);
        End(false, "closed mid-request");
    }

    // The refusals below go through the refusal log as every other does,
    // each with a fixed text (the kind it counts by): a page or program
    // that retries gets no line a request.
    void Refuse(std::string_view why, std::string_view detail = {})
    {
        LogRefusal(m_client.address, m_client.protocol, why, detail);
    }

    void Broken(const beast::error_code& error)
    {
        if (error == http::error::header_limit) {
            static const std::string why =
                "header block over " + std::to_string(kHeaderLimit / 1024) + " KiB; connection closed";
            Refuse(why);
            return End(false, "header block too long");
        }
        if (error == http::error::body_limit) {
            static const std::string why = "body over " + std::to_string(kBodyLimit / 1024) + " KiB; connection closed";
            Refuse(why);
            return End(false, "body too long");
        }
        Refuse("broken HTTP request; connection closed", error.message());
        End(false, "broken HTTP");
    }

    // Writes m_out: at once if the client takes it, else within the stall
    // time.
    void Write()
    {
        boost::system::error_code error;
        m_sent += m_socket.write_some(asio::buffer(m_out.data() + m_sent, m_out.size() - m_sent), error);
        if (error && error != asio::error::would_block)
            return End(false, error.message());
        if (m_sent == m_out.size())
            return Written();
        Arm(std::chrono::steady_clock::now() + m_stallTimeout);
        m_waiting = true;
        asio::async_write(m_socket, asio::buffer(m_out.data() + m_sent, m_out.size() - m_sent),
                          [self = shared_from_this()](const boost::system::error_code& writeError, std::size_t) {
                              if (self->m_ended)
                                  return;
                              self->Disarm();
                              if (writeError)
                                  return self->End(false, writeError.message());
                              self->Written();
                              self->m_waiting = false;
                              self->Continue();
                          });
    }

    void Written()
    {
        switch (m_then) {
        case Then::Read:
            return NewRequest();
        case Then::ReadBody:
            m_phase = Phase::Reading;
            return;
        case Then::CloseOrderly: {
            boost::system::error_code ignored;
            m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            return End(true, "closed as the client asked");
        }
        case Then::CloseRefused: {
            boost::system::error_code ignored;
            m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            return End(false, "request refused");
        }
        }
    }

    void Arm(std::chrono::steady_clock::time_point deadline)
    {
        const std::uint64_t arm = ++m_arm;
        m_timer.expires_at(deadline);
        m_timer.async_wait([self = shared_from_this(), arm](const boost::system::error_code& error) {
            if (error || self->m_ended || arm != self->m_arm)
                return;
            self->Stalled();
        });
    }
    void Disarm()
    {
        if (m_arm == m_disarmed)
            return;
        m_disarmed = ++m_arm;
        m_timer.cancel();
    }

    void Stalled()
    {
        if (m_phase == Phase::Writing) {
            Refuse("response not taken within " + DurationText(m_stallTimeout) + "; connection closed");
            return End(false, "stalled reading");
        }
        Refuse("request not complete within " + DurationText(m_stallTimeout) + "; connection closed");
        End(false, "stalled mid-request");
    }

    // fldigi and Hamlib's FLRig backend hold one connection for their
    // whole run, so after more than one request its end, however clean,
    // may be a client that crashed while keyed: only a connection of one
    // request (a script that keys and goes) ends orderly.
    void End(bool orderly, std::string_view why)
    {
        if (m_ended)
            return;
        m_ended = true;
        orderly = orderly && m_requests <= 1;
        if (Verbose())
            LogVerbose(m_client.Label() + ": gone, " + std::string(why));
        boost::system::error_code ignored;
        m_timer.cancel();
        m_socket.close(ignored);
        m_token.reset();
        m_station.ClientGone(m_client, orderly);
    }

    tcp::socket m_socket;
    asio::steady_timer m_timer;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::string m_out;
    std::size_t m_sent = 0;
    FlrigMethods m_methods;
    Station& m_station;
    Client m_client;
    std::shared_ptr<void> m_token;
    std::chrono::steady_clock::time_point m_lastRequest = std::chrono::steady_clock::now();
    std::chrono::milliseconds m_stallTimeout;
    std::chrono::steady_clock::time_point m_deadline;
    std::size_t m_headerBytes = 0;
    std::uint64_t m_serial = 0;
    std::uint64_t m_requests = 0; // whole requests taken, refused ones included
    std::uint64_t m_arm = 0;
    std::uint64_t m_disarmed = 0;
    Phase m_phase = Phase::Reading;
    Verdict m_verdict = Verdict::Serve;
    Then m_then = Then::Read;
    bool m_judged = false;
    bool m_deadlineSet = false;
    bool m_keepAlive = true;
    bool m_waiting = false;
    bool m_running = false;
    bool m_ended = false;
};

} // namespace

std::shared_ptr<FlrigConnection> FlrigConnection::Make(tcp::socket socket, Station& station, Client client,
                                                       std::shared_ptr<void> token,
                                                       std::chrono::milliseconds stallTimeout)
{
    return std::make_shared<Connection>(std::move(socket), station, std::move(client), std::move(token),
                                        stallTimeout);
}

} // namespace server
