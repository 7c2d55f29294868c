#include "tests/server/support/delaying_proxy.h"

#include <algorithm>
#include <array>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility> // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>

#include "server/rigctl/Rigctl.h"
#include "server/upstream/AnswerReader.h"

namespace servertest {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = DelayingProxy::Clock;

namespace {

struct Hold {
    std::string prefix;
    milliseconds hold{0};
};

class Connection;

} // namespace

struct DelayingProxy::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::string targetPort;
    std::string port; // ours, set before the thread starts

    mutable std::mutex mutex; // the members up to the thread's own
    std::vector<Line> lines;
    std::vector<Hold> requestHolds;
    std::vector<Hold> answerHolds;
    int accepted = 0;

    // The proxy's thread only. Requests of every connection go to rigctld
    // one at a time, in the order they were read, each once rigctld has
    // answered the one before (or that one's connection has ended).
    struct Request {
        std::weak_ptr<Connection> connection;
        std::size_t line;
        std::string bytes;
        Clock::time_point due;
    };
    std::deque<Request> requests;
    Request writing{};
    enum class Writer { Idle, Waiting, Writing, Answering } writer = Writer::Idle;
    std::weak_ptr<Connection> answering; // whose request rigctld is answering
    asio::steady_timer requestTimer{io};
    unsigned wait = 0; // counts the waits: a cancelled one's handler finds a later count
    std::vector<std::weak_ptr<Connection>> connections;
    std::thread thread;

    std::size_t Note(int connection, bool toTarget, std::string text, Clock::time_point read)
    {
        std::lock_guard lock(mutex);
        lines.push_back({connection, toTarget, std::move(text), read, std::nullopt});
        return lines.size() - 1;
    }

    void Left(std::size_t line, Clock::time_point at)
    {
        std::lock_guard lock(mutex);
        lines[line].left = at;
    }

    // The longest hold whose prefix the line begins with.
    milliseconds HoldFor(bool request, const std::string& line) const
    {
        std::lock_guard lock(mutex);
        milliseconds hold{0};
        for (const Hold& rule : request ? requestHolds : answerHolds)
            if (line.rfind(rule.prefix, 0) == 0)
                hold = std::max(hold, rule.hold);
        return hold;
    }
};

namespace {

void WriteRequests(const std::shared_ptr<DelayingProxy::State>& state);

// One accepted connection and its own to rigctld. Answers go back one at
// a time, each no sooner than it is due; requests go through the proxy's
// one queue (WriteRequests). A side that has ended has its counterpart's
// sending side shut once all that was due to it has been written.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<DelayingProxy::State> state, tcp::socket client, int number)
        : m_state(std::move(state)), m_number(number), m_client(std::move(client)), m_target(m_state->io),
          m_timer(m_state->io)
    {
    }

    void Start()
    {
        const tcp::endpoint target(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(m_state->targetPort)));
        m_target.async_connect(target, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->m_closed) {
                self->Close();
                return;
            }
            self->Read(true);
            self->Read(false);
        });
    }

    // Both ends closed, every held line dropped.
    void Close()
    {
        if (m_closed)
            return;
        m_closed = true;
        Answered();
        boost::system::error_code ignored;
        m_client.close(ignored);
        m_target.close(ignored);
        m_timer.cancel();
        m_answers.clear();
    }

    bool TakesRequests() const { return !m_closed && !m_targetEnded; }
    tcp::socket& Target() { return m_target; }

    // Rigctld has answered our request, or will not: the next may go.
    void Answered();

    // A request of ours has been written to rigctld, or dropped.
    void RequestDone()
    {
        --m_requestsQueued;
        Finish();
    }

private:
    struct Answer {
        std::size_t line; // in the proxy's lines
        std::string bytes;
        Clock::time_point due;
    };
    struct Expected {
        server::rigctl::AnswerShape shape;
        milliseconds hold{0};
    };

    void Read(bool up)
    {
        tcp::socket& from = up ? m_client : m_target;
        std::array<char, 4096>& buffer = up ? m_upBuffer : m_downBuffer;
        from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), up, &buffer](
                                                       const boost::system::error_code& ec, std::size_t n) {
            if (self->m_closed)
                return;
            if (ec) {
                self->Ended(up);
                return;
            }
            const Clock::time_point now = Clock::now();
            std::string& partial = up ? self->m_upPartial : self->m_downPartial;
            partial.append(buffer.data(), n);
            for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
                std::string line = partial.substr(0, end);
                partial.erase(0, end + 1);
                self->Take(up, std::move(line), now, true);
            }
            self->Read(up);
        });
    }

    // The client (up) or rigctld has gone: it takes nothing more either.
    void Ended(bool up)
    {
        std::string& partial = up ? m_upPartial : m_downPartial;
        if (!partial.empty()) {
            std::string rest = std::move(partial);
            partial.clear();
            Take(up, std::move(rest), Clock::now(), false);
        }
        if (up) {
            m_clientEnded = true;
            m_answers.clear(); // noted as never having left
            m_timer.cancel();
        } else {
            m_targetEnded = true;
            Answered();
        }
        Finish();
        WriteAnswers();
    }

    void Take(bool up, std::string line, Clock::time_point now, bool whole)
    {
        const std::size_t index = m_state->Note(m_number, up, line, now);
        std::string bytes = whole ? line + "\n" : line;
        if (up) {
            const milliseconds hold = m_state->HoldFor(true, line);
            m_expected.push_back(
                {server::rigctl::ShapeOf(server::rigctl::ParseRequest(line)), m_state->HoldFor(false, line)});
            if (m_targetEnded)
                return;
            Clock::time_point due = now + hold;
            if (!m_state->requests.empty())
                due = std::max(due, m_state->requests.back().due);
            ++m_requestsQueued;
            m_state->requests.push_back({weak_from_this(), index, std::move(bytes), due});
            WriteRequests(m_state);
            return;
        }
        Clock::time_point due = now;
        if (!m_answer && !m_expected.empty()) {
            m_answer.emplace(m_expected.front().shape);
            m_answerDue = now + m_expected.front().hold;
            m_expected.pop_front();
        }
        if (m_answer) {
            due = m_answerDue;
            m_answer->Take(line + "\n");
            if (m_answer->Complete()) {
                m_answer.reset();
                Answered();
            }
        }
        if (m_clientEnded)
            return;
        if (!m_answers.empty())
            due = std::max(due, m_answers.back().due);
        m_answers.push_back({index, std::move(bytes), due});
        WriteAnswers();
    }

    void WriteAnswers()
    {
        if (m_closed || m_answerBusy || m_answers.empty()) {
            Finish();
            return;
        }
        m_answerBusy = true;
        if (m_answers.front().due > Clock::now()) {
            m_timer.expires_at(m_answers.front().due);
            m_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
                self->m_answerBusy = false;
                self->WriteAnswers();
            });
            return;
        }
        m_writing = std::move(m_answers.front());
        m_answers.pop_front();
        asio::async_write(m_client, asio::buffer(m_writing.bytes),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->m_answerBusy = false;
                              if (self->m_closed)
                                  return;
                              if (ec) {
                                  self->Close();
                                  return;
                              }
                              self->m_state->Left(self->m_writing.line, Clock::now());
                              self->WriteAnswers();
                          });
    }

    // Passes an end on once all that was due to the other side is written;
    // closes when both sides have ended.
    void Finish()
    {
        if (m_closed)
            return;
        boost::system::error_code ignored;
        if (m_clientEnded && m_requestsQueued == 0 && !m_targetShut) {
            m_targetShut = true;
            m_target.shutdown(tcp::socket::shutdown_send, ignored);
        }
        if (m_targetEnded && m_answers.empty() && !m_answerBusy && !m_clientShut) {
            m_clientShut = true;
            m_client.shutdown(tcp::socket::shutdown_send, ignored);
        }
        if (m_clientEnded && m_targetEnded && m_targetShut && m_clientShut)
            Close();
    }

    std::shared_ptr<DelayingProxy::State> m_state;
    const int m_number;
    tcp::socket m_client;
    tcp::socket m_target;
    std::array<char, 4096> m_upBuffer{};
    std::array<char, 4096> m_downBuffer{};
    std::string m_upPartial; // a line not yet complete
    std::string m_downPartial;
    int m_requestsQueued = 0; // in the proxy's queue
    std::deque<Expected> m_expected; // the requests whose answers have not begun
    std::optional<server::AnswerReader> m_answer; // the answer being read
    Clock::time_point m_answerDue{};
    std::deque<Answer> m_answers;
    Answer m_writing{}; // the answer line being written, out of the queue
    bool m_answerBusy = false; // a write, or a wait for the front line, is under way
    asio::steady_timer m_timer;
    bool m_clientEnded = false;
    bool m_targetEnded = false;
    bool m_clientShut = false;
    bool m_targetShut = false;
    bool m_closed = false;
};

// Writes the front request once it is due, to its own connection's
// rigctld, then the next.
void WriteRequests(const std::shared_ptr<DelayingProxy::State>& state)
{
    using Writer = DelayingProxy::State::Writer;
    while (state->writer == Writer::Idle && !state->requests.empty()) {
        const std::shared_ptr<Connection> connection = state->requests.front().connection.lock();
        if (!connection || !connection->TakesRequests()) {
            state->requests.pop_front(); // noted as never having left
            if (connection)
                connection->RequestDone();
            continue;
        }
        if (state->requests.front().due > Clock::now()) {
            state->writer = Writer::Waiting;
            state->requestTimer.expires_at(state->requests.front().due);
            state->requestTimer.async_wait([state, wait = ++state->wait](const boost::system::error_code&) {
                if (wait != state->wait || state->writer != Writer::Waiting)
                    return;
                state->writer = Writer::Idle;
                WriteRequests(state);
            });
            return;
        }
        state->writer = Writer::Writing;
        state->writing = std::move(state->requests.front());
        state->requests.pop_front();
        asio::async_write(connection->Target(), asio::buffer(state->writing.bytes),
                          [state, connection](const boost::system::error_code& ec, std::size_t) {
                              if (ec) {
                                  state->writer = Writer::Idle;
                                  connection->Close();
                              } else {
                                  state->Left(state->writing.line, Clock::now());
                                  state->writer = Writer::Answering;
                                  state->answering = connection;
                              }
                              connection->RequestDone();
                              WriteRequests(state);
                          });
        return;
    }
}

void Connection::Answered()
{
    using Writer = DelayingProxy::State::Writer;
    if (m_state->writer != Writer::Answering || m_state->answering.lock().get() != this)
        return;
    m_state->writer = Writer::Idle;
    m_state->answering.reset();
    // Not from inside the handler that called: it may be the writer's own.
    asio::post(m_state->io, [state = m_state] { WriteRequests(state); });
}

// Stops waiting for a held request and looks at the queue again: the
// requests of closed connections go, and what follows them is due sooner.
void Rewrite(const std::shared_ptr<DelayingProxy::State>& state)
{
    using Writer = DelayingProxy::State::Writer;
    if (state->writer == Writer::Waiting) {
        ++state->wait;
        state->requestTimer.cancel();
        state->writer = Writer::Idle;
    }
    WriteRequests(state);
}

void Accept(const std::shared_ptr<DelayingProxy::State>& state)
{
    state->acceptor.async_accept([state](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec)
            return;
        int number = 0;
        {
            std::lock_guard lock(state->mutex);
            number = ++state->accepted;
        }
        auto connection = std::make_shared<Connection>(state, std::move(socket), number);
        state->connections.push_back(connection);
        connection->Start();
        Accept(state);
    });
}

void CloseAll(const std::shared_ptr<DelayingProxy::State>& state)
{
    for (const std::weak_ptr<Connection>& weak : state->connections)
        if (const std::shared_ptr<Connection> connection = weak.lock())
            connection->Close();
    state->connections.clear();
    Rewrite(state);
}

} // namespace

DelayingProxy::DelayingProxy(std::string targetPort) : m_state(std::make_shared<State>())
{
    m_state->targetPort = std::move(targetPort);
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
    m_state->acceptor.open(where.protocol());
    m_state->acceptor.bind(where);
    m_state->acceptor.listen();
    m_state->port = std::to_string(m_state->acceptor.local_endpoint().port());
    Accept(m_state);
    m_state->thread = std::thread([state = m_state] { state->io.run(); });
}

DelayingProxy::~DelayingProxy()
{
    // Closing everything ends every handler, each of which holds the
    // state: the loop then runs out of work and nothing is left behind.
    asio::post(m_state->io, [state = m_state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        CloseAll(state);
    });
    m_state->thread.join();
}

std::string DelayingProxy::Port() const
{
    return m_state->port;
}

void DelayingProxy::HoldRequests(std::string prefix, milliseconds hold)
{
    std::lock_guard lock(m_state->mutex);
    m_state->requestHolds.push_back({std::move(prefix), hold});
}

void DelayingProxy::HoldAnswers(std::string prefix, milliseconds hold)
{
    std::lock_guard lock(m_state->mutex);
    m_state->answerHolds.push_back({std::move(prefix), hold});
}

void DelayingProxy::ClearHolds()
{
    std::lock_guard lock(m_state->mutex);
    m_state->requestHolds.clear();
    m_state->answerHolds.clear();
}

void DelayingProxy::DropAll()
{
    std::promise<void> closed;
    asio::post(m_state->io, [state = m_state, &closed] {
        CloseAll(state);
        closed.set_value();
    });
    closed.get_future().wait();
}

int DelayingProxy::Accepted() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->accepted;
}

std::vector<DelayingProxy::Line> DelayingProxy::Lines() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->lines;
}

} // namespace servertest
