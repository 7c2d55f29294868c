#include "server/upstream/UpstreamRig.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "server/app/Text.h"
#include "server/upstream/AnswerReader.h"
#include "server/app/Log.h"

namespace server {

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string LabelOf(const std::string& host, const std::string& port)
{
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + port;
    return host + ":" + port;
}

} // namespace

// The connection, its attempts and the queue. Every handler holds the link
// (shared_from_this), so it outlives the UpstreamRig until the io_context
// has run or dropped them; and the connection (or attempt) it was started
// for, so that a handler of one that has since been closed does nothing.
class UpstreamRig::Link : public std::enable_shared_from_this<Link> {
public:
    Link(boost::asio::io_context& io, std::string host, std::string port, Timing timing)
        : m_io(io)
        , m_timing(timing)
        , m_host(std::move(host))
        , m_port(std::move(port))
        , m_label(LabelOf(m_host, m_port))
        , m_resolver(io)
        , m_attemptTimer(io)
        , m_retryTimer(io)
    {
    }

    void Start();
    void Stop();
    bool Connected() const { return m_state == State::Connected; }
    const std::string& Label() const { return m_label; }
    void Send(std::string line, rigctl::AnswerShape shape, std::chrono::milliseconds deadline, Done done);

private:
    // One attempt, then (when it succeeds) the connection it made.
    struct Connection {
        explicit Connection(boost::asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::array<char, 4096> input{};
        std::string output;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    struct Request {
        Request(boost::asio::io_context& io, std::string l, rigctl::AnswerShape s, std::chrono::milliseconds d, Done f)
            : line(std::move(l)), shape(s), deadline(d), done(std::move(f)), timer(io)
        {
        }
        std::string line;
        rigctl::AnswerShape shape;
        std::chrono::milliseconds deadline;
        Done done;
        boost::asio::steady_timer timer;
        std::uint64_t armed = 0; // counts the timer's waits; only the latest one counts
        bool answered = false;
        bool handshake = false;  // the link's own \chk_vfo, not a caller's
    };
    using RequestPtr = std::shared_ptr<Request>;

    enum class State { Stopped, Connecting, Connected, Waiting };
    // What the log last said, so that it says each change once.
    enum class Said { Nothing, Connected, Lost, Unreachable };

    void Connect();
    void ConnectFailed(const std::string& why);
    void Established(const ConnectionPtr& connection);
    void Handshaken(const std::string& answer);
    void RetryLater();
    void Read(const ConnectionPtr& connection);
    void Received(std::size_t count);
    void SendNext();
    void Write(const RequestPtr& request);
    void Arm(const RequestPtr& request);
    void DeadlinePassed(const RequestPtr& request);
    void Lose(const std::string& why, const std::string& inFlightError);
    void CloseConnection();
    void FailAll(const std::string& error);
    void Answer(const RequestPtr& request, Result result);

    boost::asio::io_context& m_io;
    const Timing m_timing;
    const std::string m_host;
    const std::string m_port;
    const std::string m_label;
    tcp::resolver m_resolver;
    boost::asio::steady_timer m_attemptTimer; // the time-out of an attempt
    boost::asio::steady_timer m_retryTimer;   // the next attempt
    State m_state = State::Stopped;
    Said m_said = Said::Nothing;
    Clock::time_point m_lastAttempt{};
    std::uint64_t m_attempts = 0;          // so that a retry of an earlier outage does nothing
    ConnectionPtr m_connection;            // the attempt or connection; null while none
    std::deque<RequestPtr> m_queue;        // not yet sent, oldest first
    RequestPtr m_inFlight;                 // sent, its answer not yet complete
    std::optional<AnswerReader> m_reader;  // reads m_inFlight's answer
    bool m_writing = false;
    std::string m_received;                // bytes read and not yet taken by an answer
};

void UpstreamRig::Link::Start()
{
    if (m_state != State::Stopped)
        return;
    m_said = Said::Nothing;
    Connect();
}

void UpstreamRig::Link::Stop()
{
    if (m_state == State::Stopped)
        return;
    m_state = State::Stopped;
    CloseConnection();
    m_resolver.cancel();
    m_attemptTimer.cancel();
    m_retryTimer.cancel();
    FailAll("stopped");
}

void UpstreamRig::Link::Connect()
{
    m_state = State::Connecting;
    m_lastAttempt = Clock::now();
    ++m_attempts;
    const ConnectionPtr connection = std::make_shared<Connection>(m_io);
    m_connection = connection;
    LogVerbose("upstream " + m_label + ": connecting");
    auto self = shared_from_this();
    m_attemptTimer.expires_after(m_timing.connectTimeout);
    m_attemptTimer.async_wait([self, connection](const boost::system::error_code& error) {
        if (!error && connection == self->m_connection && self->m_state == State::Connecting)
            self->ConnectFailed("no connection within " + DurationText(self->m_timing.connectTimeout));
    });
    m_resolver.async_resolve(
        m_host, m_port,
        [self, connection](const boost::system::error_code& error, const tcp::resolver::results_type& endpoints) {
            if (connection != self->m_connection)
                return;
            if (error) {
                self->ConnectFailed(error.message());
                return;
            }
            auto connected = [self, connection](const boost::system::error_code& error, const tcp::endpoint&) {
                if (connection != self->m_connection)
                    return;
                if (error)
                    self->ConnectFailed(error.message());
                else
                    self->Established(connection);
            };
            boost::asio::async_connect(connection->socket, endpoints, std::move(connected));
        });
}

void UpstreamRig::Link::ConnectFailed(const std::string& why)
{
    if (m_inFlight)
        Answer(std::exchange(m_inFlight, nullptr), Result{});
    CloseConnection();
    m_resolver.cancel();
    m_attemptTimer.cancel();
    if (m_said != Said::Unreachable) {
        Log(LogKind::Error, "upstream " + m_label + " unreachable: " + why);
        m_said = Said::Unreachable;
    }
    RetryLater();
}

// Connected, but not yet known to speak rigctld: \chk_vfo first, as every
// Hamlib client does at open. Its answer shows that the other end answers
// (within the time-out of the attempt), and rigctld writes the whole
// protocol-1 \dump_state, up to its "done", only once some client on it has
// asked it.
void UpstreamRig::Link::Established(const ConnectionPtr& connection)
{
    m_attemptTimer.cancel();
    boost::system::error_code ignored;
    connection->socket.set_option(tcp::no_delay(true), ignored);
    connection->socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    Read(connection);
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_timing.connectTimeout - (Clock::now() - m_lastAttempt));
    const rigctl::AnswerShape oneLine{rigctl::AnswerShape::Kind::Lines, 1};
    auto handshake =
        std::make_shared<Request>(m_io, "\\chk_vfo", oneLine, std::max(timeout, std::chrono::milliseconds(1)), Done{});
    handshake->handshake = true;
    Write(handshake);
}

void UpstreamRig::Link::Handshaken(const std::string& answer)
{
    m_state = State::Connected;
    m_said = Said::Connected;
    Log(LogKind::Info, "upstream " + m_label + " connected");
    if (answer == "1\n" || answer == "1\r\n")
        Log(LogKind::Info, "upstream " + m_label + " wants a VFO on every command (rigctld --vfo); requests go to it unchanged");
}

void UpstreamRig::Link::RetryLater()
{
    m_state = State::Waiting;
    // A connection that lasted long is made again at once, one that was
    // just made waits: at most one attempt per interval.
    m_retryTimer.expires_at(std::max(Clock::now(), m_lastAttempt + m_timing.retryInterval));
    m_retryTimer.async_wait([self = shared_from_this(), attempts = m_attempts](const boost::system::error_code& error) {
        if (!error && self->m_state == State::Waiting && self->m_attempts == attempts)
            self->Connect();
    });
}

void UpstreamRig::Link::Read(const ConnectionPtr& connection)
{
    connection->socket.async_read_some(
        boost::asio::buffer(connection->input),
        [self = shared_from_this(), connection](const boost::system::error_code& error, std::size_t count) {
            if (connection != self->m_connection)
                return;
            if (error) {
                const std::string why =
                    error == boost::asio::error::eof ? "closed by the upstream" : error.message();
                self->Lose(why, "connection lost: " + why);
                return;
            }
            self->m_received.append(connection->input.data(), count);
            self->Received(count);
            if (connection == self->m_connection)
                self->Read(connection);
        });
}

void UpstreamRig::Link::Received(std::size_t count)
{
    if (!m_inFlight) {
        Lose("out of step: " + std::to_string(count) + " bytes unasked for", "");
        return;
    }
    m_received.erase(0, m_reader->Take(m_received));
    if (!m_reader->Complete()) {
        if (m_reader->Text().size() > kMaxAnswerBytes)
            Lose("out of step: the answer to \"" + m_inFlight->line + "\" goes on beyond " +
                     std::to_string(kMaxAnswerBytes) + " bytes",
                 "answer too long");
        return;
    }
    const RequestPtr request = std::exchange(m_inFlight, nullptr);
    Result result;
    result.ok = true;
    result.answer = m_reader->Text();
    m_reader.reset();
    if (request->handshake)
        Handshaken(result.answer);
    Answer(request, std::move(result));
    if (!m_received.empty()) {
        Lose("out of step: more bytes than the answer to \"" + request->line + "\"", "");
        return;
    }
    SendNext();
}

void UpstreamRig::Link::Send(std::string line, rigctl::AnswerShape shape, std::chrono::milliseconds deadline,
                             Done done)
{
    auto request = std::make_shared<Request>(m_io, std::move(line), shape, deadline, std::move(done));
    if (request->line.find('\n') != std::string::npos) {
        Answer(request, Result{false, {}, "the request holds a line end"});
        return;
    }
    if (m_state != State::Connected) {
        Answer(request, Result{false, {}, "not connected to upstream " + m_label});
        return;
    }
    m_queue.push_back(request);
    Arm(request);
    SendNext();
}

void UpstreamRig::Link::SendNext()
{
    if (m_state != State::Connected || m_inFlight || m_writing || m_queue.empty())
        return;
    const RequestPtr request = m_queue.front();
    m_queue.pop_front();
    Write(request);
}

void UpstreamRig::Link::Write(const RequestPtr& request)
{
    m_inFlight = request;
    m_reader.emplace(request->shape);
    // A caller's deadline runs from its Send, queued or not: the client
    // waits for the whole of it. The link's own handshake starts its time
    // here.
    if (request->handshake)
        Arm(request);
    const ConnectionPtr connection = m_connection;
    connection->output = request->line + "\n";
    m_writing = true;
    boost::asio::async_write(
        connection->socket, boost::asio::buffer(connection->output),
        [self = shared_from_this(), connection](const boost::system::error_code& error, std::size_t) {
            if (connection != self->m_connection)
                return;
            self->m_writing = false;
            if (error) {
                self->Lose("cannot send: " + error.message(), "connection lost: " + error.message());
                return;
            }
            if (self->m_inFlight && self->m_reader->Complete()) {
                // A shape that awaits no answer.
                self->Received(0);
                return;
            }
            self->SendNext();
        });
}

// Starts the request's deadline: a caller's at Send, the handshake's when
// it is sent.
void UpstreamRig::Link::Arm(const RequestPtr& request)
{
    const std::uint64_t armed = ++request->armed;
    request->timer.expires_after(request->deadline);
    request->timer.async_wait([self = shared_from_this(), request, armed](const boost::system::error_code& error) {
        if (!error && !request->answered && request->armed == armed)
            self->DeadlinePassed(request);
    });
}

void UpstreamRig::Link::DeadlinePassed(const RequestPtr& request)
{
    if (request == m_inFlight && request->handshake) {
        ConnectFailed("no answer to " + request->line + " within " + DurationText(request->deadline));
        return;
    }
    if (request == m_inFlight) {
        Lose("out of step: no answer to \"" + request->line + "\" within " + DurationText(request->deadline),
             "timed out: no answer within " + DurationText(request->deadline));
        return;
    }
    const auto queued = std::find(m_queue.begin(), m_queue.end(), request);
    if (queued == m_queue.end())
        return;
    m_queue.erase(queued);
    Answer(request, Result{false, {}, "timed out: not sent within " + DurationText(request->deadline)});
}

// The connection is gone or out of step: the request being answered fails
// with `inFlightError` (or, when empty, as the queued ones do), and the
// connection is made again.
void UpstreamRig::Link::Lose(const std::string& why, const std::string& inFlightError)
{
    if (m_state == State::Connecting) {
        ConnectFailed(why);
        return;
    }
    CloseConnection();
    Log(LogKind::Error, "upstream " + m_label + " lost: " + why);
    m_said = Said::Lost;
    const std::string error = "connection lost: " + why;
    if (m_inFlight)
        Answer(std::exchange(m_inFlight, nullptr), Result{false, {}, inFlightError.empty() ? error : inFlightError});
    FailAll(error);
    RetryLater();
}

void UpstreamRig::Link::CloseConnection()
{
    if (m_connection) {
        boost::system::error_code ignored;
        m_connection->socket.close(ignored);
        m_connection.reset();
    }
    m_writing = false;
    m_reader.reset();
    m_received.clear();
}

void UpstreamRig::Link::FailAll(const std::string& error)
{
    if (m_inFlight)
        Answer(std::exchange(m_inFlight, nullptr), Result{false, {}, error});
    while (!m_queue.empty()) {
        const RequestPtr request = m_queue.front();
        m_queue.pop_front();
        Answer(request, Result{false, {}, error});
    }
}

void UpstreamRig::Link::Answer(const RequestPtr& request, Result result)
{
    if (request->answered)
        return;
    request->answered = true;
    request->timer.cancel();
    if (!request->done)
        return;
    boost::asio::post(m_io, [done = std::move(request->done), result = std::move(result)]() mutable {
        done(std::move(result));
    });
}

UpstreamRig::UpstreamRig(boost::asio::io_context& io, std::string host, std::string port, Timing timing)
    : m_link(std::make_shared<Link>(io, std::move(host), std::move(port), timing))
{
}

UpstreamRig::~UpstreamRig() { m_link->Stop(); }

void UpstreamRig::Start() { m_link->Start(); }
void UpstreamRig::Stop() { m_link->Stop(); }
bool UpstreamRig::Connected() const { return m_link->Connected(); }
const std::string& UpstreamRig::Label() const { return m_link->Label(); }

void UpstreamRig::Send(std::string line, rigctl::AnswerShape shape, std::chrono::milliseconds deadline, Done done)
{
    m_link->Send(std::move(line), shape, deadline, std::move(done));
}

} // namespace server
