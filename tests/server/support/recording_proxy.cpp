/*
 * Sits between a client and a server on loopback, passes bytes on both ways and records the lines
 * with their time, direction and connection. Accept opens a connection to the target for each
 * client and starts two Pump chains, one for each direction. They run on the proxy's own thread;
 * the recorded lines are shared with the test's thread under the mutex. The handlers hold the
 * State by shared pointer, so it lives until the last of them has finished.
 */
#include "tests/server/support/recording_proxy.h"

#include <array>
#include <thread>
#include <utility> // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>

namespace servertest {

namespace asio = boost::asio;
using asio::ip::tcp;

struct RecordingProxy::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::string targetPort;
    std::string port; // ours, set before the thread starts
    mutable std::mutex mutex;
    std::vector<Line> lines;
    std::vector<std::weak_ptr<tcp::socket>> sockets; // on the proxy's thread only
    int accepted = 0;                                // on the proxy's thread only
    std::thread thread;

    // Keeps an unfinished line in pending between reads: "ab" and then "c\nd" records "abc" and
    // leaves "d". Lines completed by the same read share one time, and a "\r" before the newline
    // stays in the text.
    void Note(int connection, bool toTarget, std::string& pending, const char* data, std::size_t n)
    {
        const auto now = std::chrono::steady_clock::now();
        pending.append(data, n);
        std::lock_guard lock(mutex);
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            lines.push_back({now, toTarget, pending.substr(0, end), connection});
            pending.erase(0, end + 1);
        }
    }
};

namespace {

// One direction of one connection: reads, notes, writes on.
void Pump(const std::shared_ptr<RecordingProxy::State>& state, int connection, std::shared_ptr<tcp::socket> from,
          std::shared_ptr<tcp::socket> to, bool toTarget, std::shared_ptr<std::string> pending,
          std::shared_ptr<std::array<char, 4096>> buffer)
{
    // The captured pointers keep both sockets, the buffer and the pending text alive while the
    // read is under way.
    from->async_read_some(asio::buffer(*buffer), [=](const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
            boost::system::error_code ignored;
            // Passes on the end of one direction as a half-close, so that the other can still
            // deliver what is on its way.
            to->shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        // Noted before it is written on, so a line is already in the record when the receiver gets
        // it.
        state->Note(connection, toTarget, *pending, buffer->data(), n);
        // The next read starts after this write has finished; the buffer is shared by both, and an
        // earlier read would overwrite bytes not yet sent.
        asio::async_write(*to, asio::buffer(buffer->data(), n), [=](const boost::system::error_code& wec, std::size_t) {
            if (!wec)
                Pump(state, connection, from, to, toTarget, pending, buffer);
        });
    });
}

void Accept(const std::shared_ptr<RecordingProxy::State>& state)
{
    state->acceptor.async_accept([state](const boost::system::error_code& ec, tcp::socket socket) {
        // Closing the acceptor ends the chain here, as no further accept is started.
        if (ec)
            return;
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        auto target = std::make_shared<tcp::socket>(state->io);
        // Listed before the connect, as weak pointers: the destructor can close what is still
        // open, while a finished connection is freed without waiting for it.
        state->sockets.push_back(client);
        state->sockets.push_back(target);
        boost::system::error_code connectError;
        // This connect blocks the proxy's thread, so other connections pause until the target has
        // answered.
        target->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(std::stoi(state->targetPort))),
                        connectError);
        if (connectError) {
            client->close();
        } else {
            // Counts from 1, and a client whose target could not be reached takes no number.
            const int connection = ++state->accepted;
            Pump(state, connection, client, target, true, std::make_shared<std::string>(),
                 std::make_shared<std::array<char, 4096>>());
            Pump(state, connection, target, client, false, std::make_shared<std::string>(),
                 std::make_shared<std::array<char, 4096>>());
        }
        Accept(state);
    });
}

} // namespace

RecordingProxy::RecordingProxy(std::string targetPort) : m_state(std::make_shared<State>())
{
    m_state->targetPort = std::move(targetPort);
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
    m_state->acceptor.open(where.protocol());
    m_state->acceptor.bind(where);
    m_state->acceptor.listen();
    m_state->port = std::to_string(m_state->acceptor.local_endpoint().port());
    // The first accept must be waiting before the thread starts, since run() returns at once when
    // there is no work.
    Accept(m_state);
    m_state->thread = std::thread([state = m_state] { state->io.run(); });
}

RecordingProxy::~RecordingProxy()
{
    // Closing everything ends every handler, each of which holds the
    // state: the loop then runs out of work and nothing is left behind.
    asio::post(m_state->io, [state = m_state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        for (const std::weak_ptr<tcp::socket>& socket : state->sockets)
            if (const std::shared_ptr<tcp::socket> open = socket.lock())
                open->close(ignored);
    });
    m_state->thread.join();
}

std::string RecordingProxy::Port() const
{
    // Needs no lock, being written before the thread starts and not changed afterwards.
    return m_state->port;
}

std::vector<RecordingProxy::Line> RecordingProxy::Lines() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->lines;
}

} // namespace servertest
