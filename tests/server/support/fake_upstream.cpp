/*
 * Bytes from each accepted connection are cut into lines, each line is given to the script, and
 * the steps it returns are played one by one, each as a timer wait and then a write. Everything
 * runs in handlers on the io_context, which hold shared pointers to the State and the connection
 * but none to the fake itself. The State and its connections own each other until the destructor
 * empties the list. Nothing is locked, so the accessors must not be called while another thread
 * runs those handlers.
 */
#include "tests/server/support/fake_upstream.h"

#include <array>
#include <deque>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace servertest {

using boost::asio::ip::tcp;

// What the handlers share with the fake; it lives as long as they do.
struct FakeUpstream::State {
    // Port 0 lets the system choose a free port, which Port() then reads back from the acceptor.
    // The acceptor listens from here on, before the first Accept.
    State(boost::asio::io_context& io, Script s)
        : script(std::move(s)), acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
    }
    Script script;
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<Connection>> connections;
    int accepted = 0;
    std::vector<Heard> requests;
    std::vector<Timed> timeline;
};

// At any time a connection has at most one read pending and one step in progress, be it a wait or
// a write; m_stepping guards the second.
class FakeUpstream::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<State> state, tcp::socket socket, int number)
        : m_state(std::move(state)), m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_number(number)
    {
    }

    void Read()
    {
        auto read = [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
            // Close may run after a read has completed but before its handler does, hence the test
            // of the socket besides the error. The end of the stream stops only the reading; steps
            // already queued still run.
            if (error || !self->m_socket.is_open())
                return;
            self->Heard(std::string(self->m_input.data(), count));
            self->Read();
        };
        m_socket.async_read_some(boost::asio::buffer(m_input), std::move(read));
    }

    // Closing the socket ends a pending read or write with an error, and the emptied queue stops
    // the steps. It may run twice, after a closing step and again from the destructor.
    void Close()
    {
        boost::system::error_code ignored;
        m_socket.close(ignored);
        m_timer.cancel();
        m_steps.clear();
    }

private:
    void Heard(const std::string& bytes)
    {
        m_line += bytes;
        // A read can hold several lines or part of one: "f\nm\nset" yields "f" and "m", and "set"
        // stays in m_line until its "\n" comes.
        for (std::size_t end = m_line.find('\n'); end != std::string::npos; end = m_line.find('\n')) {
            const std::string line = m_line.substr(0, end);
            m_line.erase(0, end + 1);
            m_state->requests.push_back({m_number, line});
            m_state->timeline.push_back({std::chrono::steady_clock::now(), m_number, true, line});
            for (Step& step : m_state->script(m_number, line))
                m_steps.push_back(std::move(step));
        }
        // A running chain picks up the new steps itself. Starting a second would overlap writes on
        // the socket and overwrite m_output while it is being sent.
        if (!m_stepping)
            NextStep();
    }

    void NextStep()
    {
        m_stepping = !m_steps.empty() && m_socket.is_open();
        if (!m_stepping)
            return;
        // The wait is counted from the end of the previous write, or from the line's arrival when
        // idle: with steps of 0 ms and 50 ms, the second starts 50 ms after the first was written.
        m_timer.expires_after(m_steps.front().after);
        m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (error || self->m_steps.empty() || !self->m_socket.is_open()) {
                self->m_stepping = false;
                return;
            }
            // async_write does not copy its data, so the bytes move into a member that lasts until
            // the write completes; the step itself is popped before that.
            self->m_output = std::move(self->m_steps.front().bytes);
            const bool close = self->m_steps.front().close;
            self->m_steps.pop_front();
            boost::asio::async_write(self->m_socket, boost::asio::buffer(self->m_output),
                                     [self, close](const boost::system::error_code& error, std::size_t) {
                                         if (!error && !self->m_output.empty())
                                             self->m_state->timeline.push_back(
                                                 {std::chrono::steady_clock::now(), self->m_number, false,
                                                  self->m_output});
                                         // A failed write closes the connection as a closing step
                                         // does, and drops the steps left.
                                         if (error || close) {
                                             self->Close();
                                             self->m_stepping = false;
                                             return;
                                         }
                                         self->NextStep();
                                     });
        });
    }

    std::shared_ptr<State> m_state;
    tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    const int m_number;
    std::array<char, 1024> m_input{};
    std::string m_line; // the request line not yet complete
    std::deque<Step> m_steps;
    bool m_stepping = false;
    std::string m_output;
};

FakeUpstream::FakeUpstream(boost::asio::io_context& io, Script script)
    : m_state(std::make_shared<State>(io, std::move(script)))
{
    Accept(m_state);
}

// The acceptor goes first so that no connection is added after the loop. Clearing the list breaks
// the ownership cycle, and handlers still queued then release the last references.
FakeUpstream::~FakeUpstream()
{
    boost::system::error_code ignored;
    m_state->acceptor.close(ignored);
    for (const std::shared_ptr<Connection>& connection : m_state->connections)
        connection->Close();
    m_state->connections.clear();
}

std::string FakeUpstream::Port() const { return std::to_string(m_state->acceptor.local_endpoint().port()); }
int FakeUpstream::Accepted() const { return m_state->accepted; }
const std::vector<FakeUpstream::Heard>& FakeUpstream::Requests() const { return m_state->requests; }
const std::vector<FakeUpstream::Timed>& FakeUpstream::Timeline() const { return m_state->timeline; }

void FakeUpstream::Accept(const std::shared_ptr<State>& state)
{
    state->acceptor.async_accept([state](const boost::system::error_code& error, tcp::socket socket) {
        // An accept that succeeded just before the destructor ran is dropped here; adding it would
        // refill the cleared list and restore the cycle.
        if (error || !state->acceptor.is_open())
            return;
        state->connections.push_back(std::make_shared<Connection>(state, std::move(socket), ++state->accepted));
        state->connections.back()->Read();
        Accept(state);
    });
}

FakeUpstream::Script AfterCheck(FakeUpstream::Script script)
{
    // The connections whose check's "f", and whose "\dump_state", are answered.
    struct Checked {
        std::set<int> frequency;
        std::set<int> dumpState;
    };
    // std::function copies its callable, so the sets sit behind a shared_ptr for all copies to see
    // the same connections. insert().second is true only the first time: connection 1's second "f"
    // goes to the script, while connection 2's first is still answered here.
    return [script = std::move(script), checked = std::make_shared<Checked>()](int connection,
                                                                               const std::string& line) {
        using Steps = std::vector<FakeUpstream::Step>;
        if (line == "\\chk_vfo")
            return Steps{{std::chrono::milliseconds(0), "0\n"}};
        if (line == "f" && checked->frequency.insert(connection).second)
            return Steps{{std::chrono::milliseconds(0), kCheckFrequency}};
        if (line == "\\dump_state" && checked->dumpState.insert(connection).second)
            return Steps{{std::chrono::milliseconds(0), kCheckDumpState}};
        return script(connection, line);
    };
}

std::vector<std::string> CheckRequests() { return {"\\chk_vfo", "f", "\\dump_state"}; }

FakeUpstream::Script ObligingTransceiver(SpecialAnswer special, std::chrono::milliseconds delay)
{
    return AfterCheck([special = std::move(special), delay](int connection, const std::string& line) {
        // Calling an empty std::function throws, hence the first test. An empty list of steps from
        // special still counts as its answer and leaves the line unanswered; only nullopt leads to
        // "RPRT 0".
        if (special)
            if (std::optional<std::vector<FakeUpstream::Step>> answer = special(connection, line))
                return std::move(*answer);
        return std::vector<FakeUpstream::Step>{{delay, "RPRT 0\n"}};
    });
}

} // namespace servertest
