/*
 * Plays the server's side of the control socket for a test, with answers that come from a script.
 * One thread polls a stop pipe, the listening socket and the open connections, cuts the input into
 * lines, records each request that parses and writes back what the script returns. A watching
 * connection also gets the station's state, and later whatever Broadcast sends. The mutex guards
 * the connections, the recorded requests and the accept count, which the test's thread uses as
 * well.
 */
#include "tests/cli/fake_control_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ctltest {

namespace {

// A send may take part of the bytes, so it goes on from where the last one stopped. MSG_NOSIGNAL
// turns a client that has gone into a false result instead of a SIGPIPE that could end the test
// program.
bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace

// On failure m_error is set and no thread runs. On success the socket is already listening on
// return, so a client can connect at once.
FakeControlServer::FakeControlServer(std::string path, control::Station station, Script script)
    : m_path(std::move(path)), m_station(std::move(station)), m_script(std::move(script))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the terminating zero, which the zeroed address supplies.
    if (m_path.size() >= sizeof address.sun_path) {
        m_error = "path too long";
        return;
    }
    m_path.copy(address.sun_path, m_path.size());
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        m_error = std::strerror(errno);
        return;
    }
    m_stopRead = pipe[0];
    m_stopWrite = pipe[1];
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0) {
        m_error = "cannot listen at " + m_path + ": " + std::strerror(errno);
        return;
    }
    // Started last, because Run uses the pipe and the listener from its first round.
    m_thread = std::thread([this] { Run(); });
}

// The byte in the pipe wakes poll, which waits without a time limit. The thread is joined before
// any descriptor is closed, so it cannot poll a closed one, and after that the connections need no
// lock.
FakeControlServer::~FakeControlServer()
{
    if (m_thread.joinable()) {
        [[maybe_unused]] const ssize_t wrote = ::write(m_stopWrite, "x", 1);
        m_thread.join();
    }
    for (Connection& connection : m_connections)
        ::close(connection.fd);
    if (m_listener >= 0) {
        ::close(m_listener);
        ::unlink(m_path.c_str());
    }
    if (m_stopRead >= 0) {
        ::close(m_stopRead);
        ::close(m_stopWrite);
    }
}

std::vector<control::Request> FakeControlServer::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Requests takes the lock and returns a copy, so this must not lock the mutex itself.
std::vector<control::RequestKind> FakeControlServer::RequestKinds() const
{
    std::vector<control::RequestKind> kinds;
    for (const control::Request& request : Requests())
        kinds.push_back(request.kind);
    return kinds;
}

int FakeControlServer::Connections() const
{
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

// Reaches connections whose watch request has been served. Holding the lock keeps the line from
// landing in the middle of an answer.
void FakeControlServer::Broadcast(const std::string& line)
{
    std::lock_guard lock(m_mutex);
    for (Connection& connection : m_connections)
        if (connection.watching && connection.fd >= 0)
            WriteAll(connection.fd, line + "\n");
}

// Counts all requests since the start, not since the call, and returns false at the timeout. Serve
// records and answers under the same lock, so on success the script's lines for that request have
// already been through WriteAll.
bool FakeControlServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

// Kind and id are overwritten from the request, so a script need not fill them in.
std::string FakeControlServer::AnswerTo(const control::Request& request, control::Answer answer)
{
    answer.request = request.kind;
    answer.id = request.id;
    return control::AnswerLine(answer);
}

std::string FakeControlServer::StateEvent(const control::Station& station)
{
    control::Event event;
    event.kind = control::EventKind::State;
    event.time = "2027-01-01T19:20:03.123Z";
    event.station = station;
    return control::EventLine(event);
}

void FakeControlServer::Run()
{
    for (;;) {
        // Rebuilt each round: entries 0 and 1 are fixed, and connections follow from 2. The lock
        // is released before poll, or the test's thread would be shut out while nothing happens.
        std::vector<pollfd> waits{{m_stopRead, POLLIN, 0}, {m_listener, POLLIN, 0}};
        {
            std::lock_guard lock(m_mutex);
            for (const Connection& connection : m_connections)
                waits.push_back({connection.fd, POLLIN, 0});
        }
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waits[0].revents != 0)
            return;
        std::lock_guard lock(m_mutex);
        if (waits[1].revents & POLLIN) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                m_connections.push_back({fd, "", false});
                ++m_accepted;
            }
        }
        // A connection accepted in this round has no entry in waits yet and is served in the next.
        // Closed ones are marked with -1 and erased after the loop, so the inner loop never runs
        // over a changing vector.
        for (std::size_t i = 2; i < waits.size(); ++i) {
            if (waits[i].revents == 0)
                continue;
            for (Connection& connection : m_connections)
                if (connection.fd == waits[i].fd)
                    Serve(connection);
        }
        std::erase_if(m_connections, [](const Connection& connection) { return connection.fd < 0; });
    }
}

// With m_mutex held.
void FakeControlServer::Serve(Connection& connection)
{
    char buffer[4096];
    const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        ::close(connection.fd);
        connection.fd = -1;
        return;
    }
    connection.input.append(buffer, static_cast<std::size_t>(got));
    // One read may hold several lines or part of one: from "a\nb" the first is handled and b waits
    // for its newline. The descriptor is tested first, so nothing more is served once the script
    // has closed the connection.
    for (std::size_t end; connection.fd >= 0 && (end = connection.input.find('\n')) != std::string::npos;) {
        const std::string line = connection.input.substr(0, end);
        connection.input.erase(0, end + 1);
        const std::optional<control::Request> request = control::ParseRequest(line, nullptr);
        // A line that does not parse is neither recorded nor answered.
        if (!request)
            continue;
        m_requests.push_back(*request);
        m_changed.notify_all();
        std::vector<std::string> lines = m_script(*request);
        // The state event follows the script's own lines, so the client sees the answer to its
        // watch request first. If the script closes the connection, the event is not sent.
        if (request->kind == control::RequestKind::Watch) {
            connection.watching = true;
            lines.push_back(StateEvent(m_station));
        }
        for (const std::string& each : lines) {
            if (each == kCloseConnection) {
                ::close(connection.fd);
                connection.fd = -1;
                break;
            }
            WriteAll(connection.fd, each + "\n");
        }
    }
}

} // namespace ctltest
