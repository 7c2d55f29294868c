#include "server/upstream/UpstreamRig.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string_view>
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

// Whether rigctld's answer to \chk_vfo says it wants a VFO on every
// command (it was started with --vfo): "1", or "CHKVFO 1" as older
// rigctlds answer, or "ChkVFO: 1" in the extended form. An error (a
// rigctld without \chk_vfo) says it does not.
bool SaysVfoMode(std::string_view answer)
{
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.remove_suffix(1);
    if (answer.starts_with("RPRT "))
        return false;
    for (const std::string_view prefix : {"CHKVFO ", "ChkVFO: "})
        if (answer.starts_with(prefix))
            answer.remove_prefix(prefix.size());
    int value = 0;
    const auto [end, error] = std::from_chars(answer.data(), answer.data() + answer.size(), value);
    return error == std::errc() && end == answer.data() + answer.size() && value != 0;
}

// The answer without its line ends.
std::string_view Trimmed(std::string_view answer)
{
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.remove_suffix(1);
    return answer;
}

// Whether the answer to "f" is a frequency: a positive number of hertz, as
// rigctld writes it ("145000000", some versions with decimals).
bool IsFrequency(std::string_view answer)
{
    answer = Trimmed(answer);
    double hertz = 0;
    const auto [end, error] = std::from_chars(answer.data(), answer.data() + answer.size(), hertz);
    return !answer.empty() && error == std::errc() && end == answer.data() + answer.size() && std::isfinite(hertz) &&
           hertz > 0;
}

// rigctld's answer when the backend has no frequency to read: "feature
// not available" (-11) or "not implemented" (-4).
bool NoFrequencyToRead(std::string_view answer)
{
    answer = Trimmed(answer);
    return answer == "RPRT -11" || answer == "RPRT -4";
}

// A request of the check as the log names it: as rigctl's command line
// takes it, without the backslash (which the log would show doubled).
std::string CheckName(std::string_view line)
{
    if (line.starts_with('\\'))
        line.remove_prefix(1);
    return std::string(line);
}

// An answer that failed the check, for the log: an "RPRT -N" as it is,
// anything else quoted (its start only, when long).
std::string FailedAnswerText(std::string_view answer)
{
    answer = Trimmed(answer);
    const std::size_t lastLine = answer.rfind('\n');
    if (const std::string_view last = answer.substr(lastLine == std::string_view::npos ? 0 : lastLine + 1);
        rigctl::ReadRprt(last))
        return std::string(last);
    constexpr std::size_t kShown = 40;
    if (answer.size() > kShown)
        return "answered \"" + std::string(answer.substr(0, kShown)) + "...\"";
    return "answered \"" + std::string(answer) + "\"";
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
    void OnConnected(std::function<void()> callback) { m_onConnected = std::move(callback); }
    const std::string& Label() const { return m_label; }
    void SetPort(std::string port);
    std::uint64_t Connections() const { return m_connections; }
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

    // The link's own requests on a new connection, in the order asked.
    enum class Check { None, ChkVfo, Frequency, DumpState };

    struct Request {
        Request(boost::asio::io_context& io, std::string l, rigctl::AnswerShape s, std::chrono::milliseconds d, Done f)
            : line(std::move(l)), shape(s), deadline(d), done(std::move(f)), timer(io), reader(s)
        {
        }
        std::string line;
        rigctl::AnswerShape shape;
        std::chrono::milliseconds deadline;
        Done done;
        boost::asio::steady_timer timer; // its deadline; once given up, the limit for its late answer
        std::uint64_t armed = 0; // counts the timer's waits; only the latest one counts
        bool answered = false;   // `done` has been given its result
        Check check = Check::None; // one of the link's own requests, not a caller's
        bool written = false;    // its line has gone out whole
        bool givenUp = false;    // failed at its deadline; its answer is still to be read and dropped
        Clock::time_point sentAt{};
        AnswerReader reader;     // its answer, once sent
    };
    using RequestPtr = std::shared_ptr<Request>;

    // Connecting: from the name look-up to the answer to \chk_vfo;
    // Checking: the check's "f" and "\dump_state" after it.
    enum class State { Stopped, Connecting, Checking, Connected, Waiting };
    // What the log last said, so that it says each change once.
    enum class Said { Nothing, Connected, Lost, Unreachable, VfoMode, Silent };

    void Connect();
    void ConnectFailed(const std::string& why);
    void Established(const ConnectionPtr& connection);
    void Checked(const RequestPtr& request);
    void AskNext(std::string line, rigctl::AnswerShape shape, Check check);
    void Passed();
    void CheckFailed(const std::string& why);
    void RefuseVfoMode();
    void RetryLater();
    void RetryAt(Clock::time_point at);
    void Read(const ConnectionPtr& connection);
    void Received();
    void SendNext();
    void Write(const RequestPtr& request);
    void Arm(const RequestPtr& request, Clock::time_point at);
    void TimerExpired(const RequestPtr& request);
    void GiveUp(const RequestPtr& request);
    void Lose(const std::string& why, const std::string& inFlightError);
    void CloseConnection(const std::string& error);
    void FailAll(const std::string& error);
    void Answer(const RequestPtr& request, Result result);
    // The request sent whose answer is awaited by a caller; null when
    // there is none (all those sent are given up, or none is sent).
    RequestPtr Awaited() const;
    int LateAnswers() const;
    // Requests given up since the last answer in time, and whether a late
    // answer came meanwhile.
    int m_givenUpInARow = 0;
    bool m_lateCame = false;

    boost::asio::io_context& m_io;
    const Timing m_timing;
    const std::string m_host;
    std::string m_port;
    std::string m_label;
    std::uint64_t m_connections = 0;
    tcp::resolver m_resolver;
    boost::asio::steady_timer m_attemptTimer; // the time-out of an attempt
    boost::asio::steady_timer m_retryTimer;   // the next attempt
    State m_state = State::Stopped;
    Said m_said = Said::Nothing;
    Clock::time_point m_lastAttempt{};
    std::uint64_t m_attempts = 0;          // so that a retry of an earlier outage does nothing
    ConnectionPtr m_connection;            // the attempt or connection; null while none
    std::deque<RequestPtr> m_queue;        // not yet sent, oldest first
    // Sent, their answers not yet read to their end, in the order sent:
    // those given up, then at most one that is awaited.
    std::deque<RequestPtr> m_sent;
    bool m_writing = false;
    std::string m_received;                // bytes read and not yet taken by an answer
    std::function<void()> m_onConnected;
    RequestPtr m_checkNext;                // the check's next request, to go out once the one before is
    std::string m_checking;                // the line of the check's request being answered
    std::chrono::milliseconds m_retryDelay{m_timing.retryInterval}; // after a failed check: grows while it fails
};

void UpstreamRig::Link::Start()
{
    if (m_state != State::Stopped)
        return;
    m_said = Said::Nothing;
    m_retryDelay = m_timing.retryInterval;
    Connect();
}

void UpstreamRig::Link::Stop()
{
    if (m_state == State::Stopped)
        return;
    m_state = State::Stopped;
    CloseConnection("stopped");
    m_resolver.cancel();
    m_attemptTimer.cancel();
    m_retryTimer.cancel();
    FailAll("stopped");
}

void UpstreamRig::Link::SetPort(std::string port)
{
    if (port == m_port)
        return;
    const bool started = m_state != State::Stopped;
    Stop();
    m_port = std::move(port);
    m_label = LabelOf(m_host, m_port);
    if (started)
        Start();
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
    CloseConnection("connection lost: " + why);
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
// (within the time-out of the attempt), whether it wants a VFO on every
// command, and rigctld writes the whole protocol-1 \dump_state, up to its
// "done", only once some client on it has asked it. Then the check's "f"
// and "\dump_state" (Checked).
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
    handshake->check = Check::ChkVfo;
    m_checking = handshake->line;
    Write(handshake);
}

// One answer of the check, read to its end. rigctld answers \chk_vfo
// itself; "f" and "\dump_state" need the transceiver (or what rigctld read
// from it at open): a rigctld whose radio says nothing leaves "f"
// unanswered for some 12 s, then answers RPRT -5 or resets the connection.
void UpstreamRig::Link::Checked(const RequestPtr& request)
{
    const std::string& answer = request->reader.Text();
    switch (request->check) {
    case Check::None:
        return;
    case Check::ChkVfo:
        if (SaysVfoMode(answer)) {
            RefuseVfoMode();
            return;
        }
        m_state = State::Checking;
        AskNext("f", rigctl::AnswerShape{rigctl::AnswerShape::Kind::Lines, 1}, Check::Frequency);
        return;
    case Check::Frequency:
        // A backend that has no frequency to read (RPRT -11, not
        // available; RPRT -4, not implemented) says so without asking the
        // radio: nothing more can be learnt from "f", and refusing its
        // every PTT would leave such a station without a way to key.
        if (NoFrequencyToRead(answer)) {
            LogVerbose("upstream " + m_label + ": f: " + FailedAnswerText(answer) +
                       ": the transceiver's backend reads no frequency; the check goes on");
        } else if (!IsFrequency(answer)) {
            CheckFailed(CheckName(request->line) + ": " + FailedAnswerText(answer));
            return;
        }
        AskNext("\\dump_state", rigctl::AnswerShape{rigctl::AnswerShape::Kind::UntilDone, 0}, Check::DumpState);
        return;
    case Check::DumpState:
        // Read to its "done", or one "RPRT -N" line in its place.
        if (!answer.ends_with("done\n") && !answer.ends_with("done\r\n")) {
            CheckFailed(CheckName(request->line) + ": " + FailedAnswerText(answer));
            return;
        }
        Passed();
        return;
    }
}

// The check's next request goes out (SendNext) once the one before has
// gone out whole; its deadline runs from its sending.
void UpstreamRig::Link::AskNext(std::string line, rigctl::AnswerShape shape, Check check)
{
    m_checkNext = std::make_shared<Request>(m_io, std::move(line), shape, m_timing.checkTimeout, Done{});
    m_checkNext->check = check;
    m_checking = m_checkNext->line;
}

void UpstreamRig::Link::Passed()
{
    m_state = State::Connected;
    ++m_connections;
    m_said = Said::Connected;
    m_retryDelay = m_timing.retryInterval;
    Log(LogKind::Info, "upstream " + m_label + " connected");
    boost::asio::post(m_io, [self = shared_from_this(), connection = m_connection] {
        if (!self->m_onConnected || connection != self->m_connection || self->m_state != State::Connected)
            return;
        // A copy: the callback may set another.
        const std::function<void()> callback = self->m_onConnected;
        callback();
    });
}

// Something listens and took the connection, but the transceiver behind it
// does not answer: every PTT is refused meanwhile (the link is not
// connected). The next attempt waits longer after each failure in a row,
// from the failure: a rigctld still waiting for its radio on the request
// just given up would only hold the next one up.
void UpstreamRig::Link::CheckFailed(const std::string& why)
{
    CloseConnection("connection closed: the transceiver does not answer");
    const std::chrono::milliseconds delay = m_retryDelay;
    m_retryDelay = std::min(2 * m_retryDelay, std::max(m_timing.retryIntervalMax, m_timing.retryInterval));
    LogVerbose("upstream " + m_label + ": check failed (" + why + "); closed, next attempt in " + DurationText(delay));
    if (m_said != Said::Silent) {
        Log(LogKind::Error, "upstream " + m_label + ": rigctld runs but the transceiver does not answer (" + why +
                                "); likely a wrong device or speed, the radio off, or its cable; every PTT is "
                                "refused until it answers");
        m_said = Said::Silent;
    }
    RetryAt(Clock::now() + delay);
}

// The server answers \chk_vfo with 0 to its own clients and passes their
// lines through unchanged: a bare "T 1" to a rigctld that wants a VFO is
// never answered, and the transceiver would never key behind closed
// relays.
void UpstreamRig::Link::RefuseVfoMode()
{
    CloseConnection("connection closed: rigctld runs with --vfo");
    LogVerbose("upstream " + m_label + ": answers \\chk_vfo with VFO mode on; closed");
    if (m_said != Said::VfoMode) {
        Log(LogKind::Error, "upstream " + m_label +
                                " runs rigctld with --vfo: zorvaned needs it without --vfo (start rigctld without --vfo)");
        m_said = Said::VfoMode;
    }
    RetryLater();
}

void UpstreamRig::Link::RetryLater()
{
    m_retryDelay = m_timing.retryInterval;
    // A connection that lasted long is made again at once, one that was
    // just made waits: at most one attempt per interval.
    RetryAt(std::max(Clock::now(), m_lastAttempt + m_timing.retryInterval));
}

void UpstreamRig::Link::RetryAt(Clock::time_point at)
{
    m_state = State::Waiting;
    m_retryTimer.expires_at(at);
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
            self->Received();
            if (connection == self->m_connection)
                self->Read(connection);
        });
}

// Hands the bytes read to the requests sent, in the order they were sent:
// one read may end one answer and hold the next ones.
void UpstreamRig::Link::Received()
{
    const ConnectionPtr connection = m_connection;
    while (!m_sent.empty()) {
        const RequestPtr request = m_sent.front();
        // A shape that awaits no answer is complete once its line is out.
        if (request->reader.Complete() && !request->written)
            break;
        m_received.erase(0, request->reader.Take(m_received));
        if (!request->reader.Complete()) {
            if (request->reader.Text().size() > kMaxAnswerBytes)
                Lose("out of step: the answer to \"" + request->line + "\" goes on beyond " +
                         std::to_string(kMaxAnswerBytes) + " bytes",
                     request == Awaited() ? "answer too long" : "");
            return;
        }
        m_sent.pop_front();
        request->timer.cancel();
        if (request->givenUp) {
            LogVerbose("upstream " + m_label + ": dropped the late answer to \"" + request->line + "\", " +
                       DurationText(Clock::now() - request->sentAt) + " after it was sent");
            m_lateCame = true;
            continue;
        }
        m_givenUpInARow = 0;
        m_lateCame = false;
        Answer(request, Result{true, request->reader.Text(), {}});
        if (request->check != Check::None)
            Checked(request);
        if (connection != m_connection)
            return;
    }
    if (!m_received.empty()) {
        Lose("out of step: " + std::to_string(m_received.size()) + " bytes beyond the answers awaited", "");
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
    Arm(request, Clock::now() + request->deadline);
    SendNext();
}

// The next request goes out once none sent is awaited: those given up are
// not waited for. While the check runs, only its own requests go out.
void UpstreamRig::Link::SendNext()
{
    if (Awaited() || m_writing)
        return;
    if (m_state == State::Checking) {
        if (const RequestPtr next = std::exchange(m_checkNext, nullptr))
            Write(next);
        return;
    }
    if (m_state != State::Connected || m_queue.empty())
        return;
    const RequestPtr request = m_queue.front();
    m_queue.pop_front();
    Write(request);
}

void UpstreamRig::Link::Write(const RequestPtr& request)
{
    m_sent.push_back(request);
    request->sentAt = Clock::now();
    // A caller's deadline runs from its Send, queued or not: the client
    // waits for the whole of it. The link's own check starts its time
    // here.
    if (request->check != Check::None)
        Arm(request, request->sentAt + request->deadline);
    const ConnectionPtr connection = m_connection;
    connection->output = request->line + "\n";
    m_writing = true;
    boost::asio::async_write(
        connection->socket, boost::asio::buffer(connection->output),
        [self = shared_from_this(), connection, request](const boost::system::error_code& error, std::size_t) {
            if (connection != self->m_connection)
                return;
            self->m_writing = false;
            if (error) {
                self->Lose("cannot send: " + error.message(), "connection lost: " + error.message());
                return;
            }
            request->written = true;
            if (request->reader.Complete()) {
                // A shape that awaits no answer.
                self->Received();
                return;
            }
            self->SendNext();
        });
}

// Sets the request's timer: its deadline (a caller's from Send, the
// handshake's from its sending), then, once it is given up, the limit for
// its late answer.
void UpstreamRig::Link::Arm(const RequestPtr& request, Clock::time_point at)
{
    const std::uint64_t armed = ++request->armed;
    request->timer.expires_at(at);
    request->timer.async_wait([self = shared_from_this(), request, armed](const boost::system::error_code& error) {
        if (!error && request->armed == armed)
            self->TimerExpired(request);
    });
}

void UpstreamRig::Link::TimerExpired(const RequestPtr& request)
{
    const bool sent = std::find(m_sent.begin(), m_sent.end(), request) != m_sent.end();
    if (request->givenUp) {
        if (sent)
            Lose("out of step: no answer to \"" + request->line + "\" within " +
                     DurationText(m_timing.lateAnswerLimit) + " of sending it",
                 "");
        return;
    }
    if (request->answered)
        return;
    if (sent && request->check != Check::None) {
        // No answer to \chk_vfo on a connection made: a rigctld busy with a
        // silent radio answers nothing at all.
        const std::chrono::milliseconds within =
            request->check == Check::ChkVfo ? m_timing.connectTimeout : request->deadline;
        CheckFailed(CheckName(request->line) + ": no answer within " + DurationText(within));
        return;
    }
    if (sent) {
        GiveUp(request);
        return;
    }
    const auto queued = std::find(m_queue.begin(), m_queue.end(), request);
    if (queued == m_queue.end())
        return;
    m_queue.erase(queued);
    Answer(request, Result{false, {}, "timed out: not sent within " + DurationText(request->deadline)});
}

// The request sent is answered as timed out; its answer, when it comes, is
// dropped, and the next request need not wait for it.
void UpstreamRig::Link::GiveUp(const RequestPtr& request)
{
    Answer(request, Result{false, {}, "timed out: no answer within " + DurationText(request->deadline)});
    request->givenUp = true;
    if (++m_givenUpInARow >= kMaxLateInARow && m_lateCame) {
        Lose("out of step: " + std::to_string(m_givenUpInARow) + " requests in a row given up while late answers "
             "came: the answers seem to come one request late", "");
        return;
    }
    if (LateAnswers() > kMaxLateAnswers) {
        Lose("out of step: " + std::to_string(LateAnswers()) + " answers overdue, the oldest to \"" +
                 m_sent.front()->line + "\"",
             "");
        return;
    }
    Arm(request, request->sentAt + m_timing.lateAnswerLimit);
    SendNext();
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
    if (m_state == State::Checking) {
        CheckFailed(CheckName(m_checking) + ": " + why);
        return;
    }
    const std::string error = "connection lost: " + why;
    if (const RequestPtr awaited = Awaited())
        Answer(awaited, Result{false, {}, inFlightError.empty() ? error : inFlightError});
    CloseConnection(error);
    Log(LogKind::Error, "upstream " + m_label + " lost: " + why);
    m_said = Said::Lost;
    FailAll(error);
    RetryLater();
}

// Closes the connection and drops what was sent over it: a request still
// awaited fails with `error`, the answers given up are no longer awaited.
void UpstreamRig::Link::CloseConnection(const std::string& error)
{
    if (m_connection) {
        boost::system::error_code ignored;
        m_connection->socket.close(ignored);
        m_connection.reset();
    }
    for (const RequestPtr& request : m_sent) {
        Answer(request, Result{false, {}, error});
        request->timer.cancel();
    }
    m_sent.clear();
    m_checkNext.reset();
    m_givenUpInARow = 0;
    m_lateCame = false;
    m_writing = false;
    m_received.clear();
}

void UpstreamRig::Link::FailAll(const std::string& error)
{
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

UpstreamRig::Link::RequestPtr UpstreamRig::Link::Awaited() const
{
    if (m_sent.empty() || m_sent.back()->givenUp)
        return nullptr;
    return m_sent.back();
}

int UpstreamRig::Link::LateAnswers() const
{
    return static_cast<int>(std::count_if(m_sent.begin(), m_sent.end(), [](const RequestPtr& r) { return r->givenUp; }));
}

UpstreamRig::UpstreamRig(boost::asio::io_context& io, std::string host, std::string port, Timing timing)
    : m_link(std::make_shared<Link>(io, std::move(host), std::move(port), timing))
{
}

UpstreamRig::~UpstreamRig()
{
    m_link->OnConnected({});
    m_link->Stop();
}

void UpstreamRig::Start() { m_link->Start(); }
void UpstreamRig::Stop() { m_link->Stop(); }
bool UpstreamRig::Connected() const { return m_link->Connected(); }
void UpstreamRig::OnConnected(std::function<void()> callback) { m_link->OnConnected(std::move(callback)); }
const std::string& UpstreamRig::Label() const { return m_link->Label(); }
void UpstreamRig::SetPort(std::string port) { m_link->SetPort(std::move(port)); }
std::uint64_t UpstreamRig::Connections() const { return m_link->Connections(); }

void UpstreamRig::Send(std::string line, rigctl::AnswerShape shape, std::chrono::milliseconds deadline, Done done)
{
    m_link->Send(std::move(line), shape, deadline, std::move(done));
}

} // namespace server
