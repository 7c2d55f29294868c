/*
 * Speaks the line protocol with the server over one Unix stream socket at a time. ReadOnce appends
 * received bytes to m_input, and DeliverHeld cuts whole lines from it, parses them and passes them
 * to a callback. ReadAvailableLines alternates the two without blocking, while Wait does so up to
 * a deadline and stops at the line it is after; Ask and NextLine are built on Wait. The socket is
 * non-blocking, so all waiting happens in WaitFor, which also watches the interrupt descriptor.
 * Where the stream can no longer be used the client calls Drop, and a new Connect is needed.
 */
#include "control/ControlClient.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

// What one read from the socket may take: a little more than one line.
constexpr std::size_t kReadChunk = 16 * 1024;
// What one ReadAvailable takes at most, so that a server that sends
// without pause cannot keep a caller's event loop in one call.
constexpr std::size_t kReadBudget = 4 * kMaxLine;

void SetError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// None for a patience without limit (or one so long that the clock could
// not hold the time it ends).
std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds patience)
{
    if (patience >= std::chrono::hours(24 * 365))
        return std::nullopt;
    // A negative patience counts as zero: the deadline is now, and a wait still polls once.
    return Clock::now() + std::max(patience, std::chrono::milliseconds::zero());
}

std::string MillisecondsText(std::chrono::milliseconds patience)
{
    return std::to_string(patience.count()) + " ms";
}

} // namespace

ControlClient::ControlClient() = default;

// Sends no goodbye; that takes Goodbye or an orderly Close beforehand.
ControlClient::~ControlClient()
{
    Drop();
}

// Any earlier connection is dropped first, and m_fd is set only at the very end, so a failed
// attempt leaves the client disconnected. m_serverAbsent separates "no server of this user is
// there" from other failures, such as a path that is too long.
bool ControlClient::Connect(const std::string& path, std::string* error)
{
    Drop();
    m_serverAbsent = false;
    if (path.empty()) {
        m_serverAbsent = true;
        SetError(error, "no control socket path");
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte must remain for the closing zero: with the 108 bytes of sun_path on Linux, a path
    // may have 107. A zero byte inside the path would cut the name short, and one at its start
    // would mean an abstract address.
    if (path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
        SetError(error, "cannot reach the server at " + path + ": not a usable socket path (at most " +
                            std::to_string(sizeof address.sun_path - 1) + " bytes)");
        return false;
    }
    // No terminator needs copying: address was zeroed, and the length check leaves at least one
    // zero byte after the path.
    std::memcpy(address.sun_path, path.data(), path.size());

    // SOCK_CLOEXEC keeps programs started later from inheriting the connection. With SOCK_NONBLOCK
    // a connect to a server whose queue is full fails with EAGAIN instead of waiting.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetError(error, "cannot make a socket: " + ErrnoText(errno));
        return false;
    }
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        // Saved at once, because the close below may change errno before the message is made.
        const int why = errno;
        // A connect that a signal cut short goes on; asking again says
        // whether it has completed.
        if (why == EINTR)
            continue;
        if (why == EISCONN)
            break;
        ::close(fd);
        // A socket this user may not reach is another user's: the
        // server of this user makes its directory for this user alone.
        m_serverAbsent = why == ENOENT || why == ECONNREFUSED || why == ENOTDIR || why == EACCES || why == EPERM;
        if (m_serverAbsent)
            SetError(error, "no server listens at " + path + ": " + ErrnoText(why));
        else if (why == EAGAIN)
            SetError(error, "cannot reach the server at " + path + ": it takes no more connections now");
        else
            SetError(error, "cannot reach the server at " + path + ": " + ErrnoText(why));
        return false;
    }
    // The server's directory keeps other users out, but a path given by
    // hand, or a runtime directory that is not the user's own, may lead
    // to a socket another user listens on: what it says is not to be
    // trusted, and this user's server is not behind it.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        const int why = errno;
        ::close(fd);
        SetError(error, "cannot reach the server at " + path + ": its credentials cannot be read: " + ErrnoText(why));
        return false;
    }
    // The match must be exact, so for an ordinary user even a server run by root is turned away
    // and counts as absent.
    if (peer.uid != ::geteuid()) {
        ::close(fd);
        m_serverAbsent = true;
        SetError(error, "no server of this user listens at " + path + ": a process of another user (uid " +
                            std::to_string(peer.uid) + ") does");
        return false;
    }
    m_fd = fd;
    return true;
}

bool ControlClient::Connected() const
{
    return m_fd >= 0;
}

int ControlClient::Descriptor() const
{
    return m_fd;
}

// Leaves the connection open whatever the outcome; the callers decide whether to drop it.
ControlClient::WaitResult ControlClient::WaitFor(short events, std::optional<Clock::time_point> deadline,
                                                 std::string* error) const
{
    for (;;) {
        // For poll, -1 means to wait without limit, which is what a missing deadline asks for.
        int timeout = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                // A deadline already past still gets one poll, so data that has arrived counts as
                // Ready.
                timeout = 0;
            } else {
                // Rounded up, so that the wait never ends before its time.
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                // INT_MAX milliseconds are about 24.8 days. For a longer wait poll returns early,
                // the check at the loop's end finds the deadline not yet reached, and the loop
                // goes round again.
                timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            }
        }
        pollfd waits[2] = {{m_fd, events, 0}, {m_interruptFd, POLLIN, 0}};
        // Without an interrupt descriptor only the first of the two slots is handed to poll.
        const nfds_t count = m_interruptFd >= 0 ? 2 : 1;
        const int ready = ::poll(waits, count, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            SetError(error, "waiting for the server failed: " + ErrnoText(errno));
            return WaitResult::Failed;
        }
        // A hang-up or an error counts as ready: the read or write that
        // follows says what it was.
        if (waits[0].revents != 0)
            return WaitResult::Ready;
        // Looked at after the server's socket: when both are ready the server's data goes first,
        // and the interrupt is seen by a later wait.
        if (count == 2 && waits[1].revents != 0) {
            SetError(error, "interrupted");
            return WaitResult::Interrupted;
        }
        if (deadline && Clock::now() >= *deadline)
            return WaitResult::TimedOut;
    }
}

// True means that the whole line was handed to the socket, not that the server has read it. The
// request's id goes out as given; Ask is what numbers requests.
bool ControlClient::Send(const Request& request, std::string* error, std::chrono::milliseconds patience)
{
    if (m_fd < 0) {
        SetError(error, "not connected");
        return false;
    }
    std::string text = RequestLine(request);
    // Checked before the newline is added, so kMaxLine limits the text alone, just as DeliverHeld
    // measures incoming lines.
    if (text.size() > kMaxLine) {
        SetError(error, "the request is longer than a line may be");
        return false;
    }
    text += '\n';
    const std::optional<Clock::time_point> deadline = DeadlineAfter(patience);
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the program. A short write only moves sent on: if 200 of 300 bytes are taken, the
        // next call offers the last 100.
        const ssize_t wrote = ::send(m_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        // A result of 0 sets no errno, so it is handled like a full socket.
        const int why = wrote < 0 ? errno : EAGAIN;
        if (why == EINTR)
            continue;
        if (why != EAGAIN && why != EWOULDBLOCK) {
            SetError(error, "the server has gone: " + ErrnoText(why));
            Drop();
            return false;
        }
        switch (WaitFor(POLLOUT, deadline, error)) {
        case WaitResult::Ready:
            // Continues the while loop, which tries the rest of the line again.
            continue;
        case WaitResult::TimedOut:
            SetError(error, "the server takes no requests: its socket stayed full for " + MillisecondsText(patience));
            Drop();
            return false;
        case WaitResult::Interrupted:
            // Half a line would make the server take the next one for
            // garbage.
            if (sent > 0)
                Drop();
            return false;
        case WaitResult::Failed:
            Drop();
            return false;
        }
    }
    return true;
}

// Never waits. Returns 1 when bytes were added to m_input, 0 when there is nothing to read now,
// and -1 when the connection has ended and been dropped.
int ControlClient::ReadOnce(std::string* error)
{
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            m_input.append(buffer, static_cast<std::size_t>(got));
            return 1;
        }
        if (got == 0) {
            // Whole lines before the end have been delivered: what is
            // held is the start of a line that never ended.
            SetError(error, m_input.empty() ? "the server closed the connection"
                                            : "the server closed the connection in the middle of a line");
            // Must follow the choice of message above, because Drop empties m_input.
            Drop();
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        SetError(error, "reading from the server failed: " + ErrnoText(errno));
        Drop();
        return -1;
    }
}

// True means that no whole line is left, that stop ended the delivery, or that the callback closed
// the client; callers find out the last from m_fd. False means that the server broke the protocol
// and the connection was dropped.
bool ControlClient::DeliverHeld(const LineHandler& onLine, std::string* error, const std::function<bool()>& stop)
{
    // Tested again on each turn, since onLine may have closed the client.
    while (m_fd >= 0) {
        const std::size_t end = m_input.find('\n');
        if (end == std::string::npos)
            break;
        if (end > kMaxLine) {
            SetError(error, "the server sent a line longer than " + std::to_string(kMaxLine) + " bytes");
            Drop();
            return false;
        }
        // Taken out before the callback, which may close the client.
        std::string line = m_input.substr(0, end);
        m_input.erase(0, end + 1);
        std::string why;
        const std::optional<ServerLine> parsed = ParseServerLine(line, &why);
        if (!parsed) {
            SetError(error, "the server sent what is not a line of the protocol: " + why);
            Drop();
            return false;
        }
        onLine(*parsed, line);
        // Asked after the delivery, so the line that satisfies it is used up while those behind it
        // stay in m_input for the next call.
        if (stop && stop())
            return true;
    }
    // An unfinished line is limited too, or a server that never sent a newline could make m_input
    // grow without end.
    if (m_fd >= 0 && m_input.size() > kMaxLine && m_input.find('\n') == std::string::npos) {
        SetError(error, "the server sent a line longer than " + std::to_string(kMaxLine) + " bytes");
        Drop();
        return false;
    }
    return true;
}

bool ControlClient::ReadAvailable(const std::function<void(const ServerLine&)>& onLine, std::string* error)
{
    return ReadAvailableLines([&onLine](const ServerLine& line, std::string_view) { onLine(line); }, error);
}

// True when the socket has been emptied, the budget is spent or the callback closed the client.
// What the budget leaves in the socket keeps the descriptor readable, so the caller's next poll
// reports it.
bool ControlClient::ReadAvailableLines(const std::function<void(const ServerLine&, std::string_view line)>& onLine,
                                       std::string* error)
{
    if (m_fd < 0) {
        SetError(error, "not connected");
        return false;
    }
    // Lines that an earlier Wait left in m_input go first; otherwise they would lie there until
    // the server sent something more. The empty braces mean that no stop condition applies.
    if (!DeliverHeld(onLine, error, {}))
        return false;
    std::size_t budget = kReadBudget;
    while (m_fd >= 0 && budget > 0) {
        const std::size_t before = m_input.size();
        const int got = ReadOnce(error);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        // The min keeps the unsigned budget from wrapping round: with 1000 left and 5000 bytes
        // read it becomes 0.
        budget -= std::min(budget, m_input.size() - before);
        if (!DeliverHeld(onLine, error, {}))
            return false;
    }
    return true;
}

// An Ask or NextLine may leave lines here that arrived together with the one it returned. Polling
// Descriptor does not show them, so an event loop has to ask this before it sleeps.
bool ControlClient::HasPendingLines() const
{
    return m_input.find('\n') != std::string::npos;
}

// Returns the first line that wanted accepts; those before it go to other, or are discarded when
// other is empty. ending lets the caller recognise a time-out and word it with its own patience.
std::optional<ServerLine> ControlClient::Wait(std::optional<Clock::time_point> deadline, std::string* error,
                                              std::string* line, const std::function<bool(const ServerLine&)>& wanted,
                                              const std::function<void(const ServerLine&)>& other, WaitResult* ending)
{
    std::optional<ServerLine> found;
    const LineHandler take = [&](const ServerLine& each, std::string_view text) {
        if (wanted(each)) {
            found = each;
            if (line)
                *line = std::string(text);
        } else if (other) {
            other(each);
        }
    };
    const std::function<bool()> stop = [&found] { return found.has_value(); };
    *ending = WaitResult::Failed;
    for (;;) {
        // Held lines are tried before any waiting, since the wanted line may have come with an
        // earlier read.
        if (!DeliverHeld(take, error, stop))
            return std::nullopt;
        if (found) {
            *ending = WaitResult::Ready;
            return found;
        }
        // Reached when a callback closed the client, which DeliverHeld does not report as a
        // failure.
        if (m_fd < 0) {
            SetError(error, "the connection was closed");
            return std::nullopt;
        }
        *ending = WaitFor(POLLIN, deadline, error);
        switch (*ending) {
        case WaitResult::Ready:
            break;
        // A time-out or an interrupt leaves the connection and m_input as they are, a
        // half-received line included, so a later call can go on from there.
        case WaitResult::TimedOut:
            SetError(error, "timed out");
            return std::nullopt;
        case WaitResult::Interrupted:
            return std::nullopt;
        case WaitResult::Failed:
            Drop();
            return std::nullopt;
        }
        if (ReadOnce(error) < 0) {
            *ending = WaitResult::Failed;
            return std::nullopt;
        }
    }
}

// Sends a copy of the request under a fresh id, whatever id the caller set, and waits for the
// answer bearing that id. Events that arrive meanwhile go to onEvent.
std::optional<Answer> ControlClient::Ask(const Request& request, std::chrono::milliseconds patience,
                                         std::string* error, const std::function<void(const Event&)>& onEvent)
{
    if (m_fd < 0) {
        SetError(error, "not connected");
        return std::nullopt;
    }
    // One deadline covers sending and waiting: of 5000 ms, if sending takes 1200, 3800 remain for
    // the answer.
    const std::optional<Clock::time_point> deadline = DeadlineAfter(patience);
    Request numbered = request;
    numbered.id = m_nextId++;
    // Applies when the patience has no limit, so that sending is bounded even then; with a
    // deadline, the time left replaces it.
    std::chrono::milliseconds sendPatience = kSendPatience;
    if (deadline)
        sendPatience = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (!Send(numbered, error, sendPatience))
        return std::nullopt;
    WaitResult ending = WaitResult::Failed;
    // An answer with another id, such as a late one to an interrupted request, is neither wanted
    // nor an event and is passed over.
    const std::optional<ServerLine> answer = Wait(
        deadline, error, nullptr,
        [&numbered](const ServerLine& line) { return line.answer && line.answer->id == numbered.id; },
        [&onEvent](const ServerLine& line) {
            if (line.event && onEvent)
                onEvent(*line.event);
        },
        &ending);
    if (answer)
        return answer->answer;
    // Only a time-out gives up the connection here; after an interrupted wait for the answer it
    // stays open.
    if (ending == WaitResult::TimedOut) {
        SetError(error, "the server did not answer within " + MillisecondsText(patience));
        Drop();
    }
    return std::nullopt;
}

std::optional<ServerLine> ControlClient::NextLine(std::chrono::milliseconds patience, std::string* error,
                                                  std::string* line)
{
    if (m_fd < 0) {
        SetError(error, "not connected");
        return std::nullopt;
    }
    WaitResult ending = WaitResult::Failed;
    // Every line is wanted, so a held line is returned at once without touching the socket.
    std::optional<ServerLine> next =
        Wait(DeadlineAfter(patience), error, line, [](const ServerLine&) { return true; }, {}, &ending);
    if (!next && ending == WaitResult::TimedOut)
        SetError(error, "nothing came from the server within " + MillisecondsText(patience));
    return next;
}

// Returns true only when the server answered Done, but leaves the client disconnected in any case.
bool ControlClient::Goodbye(std::chrono::milliseconds patience, std::string* error)
{
    if (m_fd < 0) {
        SetError(error, "not connected");
        return false;
    }
    Request goodbye;
    goodbye.kind = RequestKind::Goodbye;
    const std::optional<Answer> answer = Ask(goodbye, patience, error);
    const bool done = answer && answer->outcome == Outcome::Done;
    // Without an answer Ask has already set the error, so only an answer other than Done needs a
    // text here.
    if (answer && !done)
        SetError(error, std::string("the server answered the goodbye with ") + OutcomeText(answer->outcome) +
                            (answer->reason.empty() ? "" : ": " + answer->reason));
    Drop();
    return done;
}

void ControlClient::Close(bool orderly)
{
    if (m_fd >= 0 && orderly) {
        Request goodbye;
        goodbye.kind = RequestKind::Goodbye;
        // Numbered here because this request bypasses Ask; its answer is not waited for.
        goodbye.id = m_nextId++;
        const std::string text = RequestLine(goodbye) + "\n";
        // Once, without waiting: a server whose socket is full is stuck,
        // and it sees the connection end either way.
        [[maybe_unused]] const ssize_t wrote = ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    Drop();
}

// May be called when nothing is connected. m_input has to go with the descriptor, or the start of
// an old line would be joined to the first line of the next connection. m_nextId is left alone, so
// ids run on across connections.
void ControlClient::Drop()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_input.clear();
}

} // namespace control
