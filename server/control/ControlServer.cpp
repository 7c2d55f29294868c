/*
 * Claims a filesystem path for a Unix socket, accepts peers of the same user there and gives each
 * connection a ControlSession, kept in a map by client id. Listen comes first and starts Accept,
 * which arms itself again after each connection, or after a timer when an accept failed. Accepted
 * checks the peer's credentials and the connection limit before it builds a session, and the
 * session's end callback takes it out of the map. Close is final: m_closed makes a later Listen
 * fail. Handlers that can outlive the server test a weak copy of m_alive before they touch a
 * member.
 */
#include "server/control/ControlServer.h"

#include <cerrno>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/common/file_descriptor.h"
#include "server/app/Log.h"
#include "server/app/PrivateDirectory.h"
#include "server/net/ClientIdentity.h"
#include "server/net/RefusalLog.h"

namespace server {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::local::stream_protocol;

namespace {

std::string Reason(int error)
{
    return std::system_category().message(error);
}

// The part before the last slash: "/run/a/ctl" gives "/run/a", "ctl" gives "." and "/ctl" gives
// "/", where a plain substr would give an empty string.
std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Waits, at most `patience`, for the lock another server may hold while it
// checks and binds its socket in the same directory.
bool LockDirectory(int folder, std::chrono::milliseconds patience, std::string* why)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // flock takes no time limit, so the lock is tried without blocking and polled. The try
        // comes before the deadline test, so even a patience of zero makes one attempt.
        if (::flock(folder, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            *why = "cannot lock its directory: " + Reason(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *why = "another process has held its directory locked for " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) + " s";
            return false;
        }
        // This blocks the calling thread, so handlers due on it wait too, up to the patience
        // given.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// What is at the socket's path before it is bound.
struct Found {
    // Listen goes on to bind after Nothing, and after Stale once the old file is unlinked; the
    // other three kinds make it fail.
    enum class Kind { Nothing, Stale, Listening, NoSocket, Unreachable };
    Kind kind = Kind::Nothing;
    pid_t pid = 0;   // Listening: the process that listens, 0 when unknown
    std::string why; // Unreachable
};

// Tells a live socket from a dead one by connecting to it, and changes nothing at the path. The
// caller must hold the directory's lock until it has bound, or another server could take the path
// right after this look.
Found WhatIsAt(const std::string& path)
{
    Found found;
    struct stat status {};
    // lstat does not follow links, so a symbolic link to a socket counts as NoSocket and is not
    // replaced.
    if (::lstat(path.c_str(), &status) != 0) {
        // Only ENOENT means that the path is free. After another error, such as a denied search,
        // what is there stays unknown.
        if (errno != ENOENT) {
            found.kind = Found::Kind::Unreachable;
            found.why = Reason(errno);
        }
        return found;
    }
    if (!S_ISSOCK(status.st_mode)) {
        found.kind = Found::Kind::NoSocket;
        return found;
    }
    // A Unix socket's connect completes or fails at once: refused when
    // nothing listens on it any more.
    FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        found.kind = Found::Kind::Unreachable;
        found.why = Reason(errno);
        return found;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and its last byte is left out of the copy, so the name stays
    // terminated. A longer path would be cut silently here; Listen refuses those beforehand.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // On the connecting end, the credentials of the process that
        // called listen.
        ucred peer{};
        socklen_t size = sizeof peer;
        found.kind = Found::Kind::Listening;
        if (::getsockopt(probe.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
            found.pid = peer.pid;
        return found;
    }
    switch (errno) {
    case ECONNREFUSED:
        found.kind = Found::Kind::Stale;
        break;
    case EAGAIN: // its queue of connections is full: it listens
        // No connection was made, so there is no peer to ask: pid stays 0 and Listen reports the
        // process id as unknown.
        found.kind = Found::Kind::Listening;
        break;
    case ENOENT: // removed meanwhile
        break;
    default:
        found.kind = Found::Kind::Unreachable;
        found.why = Reason(errno);
        break;
    }
    return found;
}

} // namespace

ControlServer::ControlServer(asio::io_context& io, StationControl& station, std::chrono::milliseconds writeStall,
                             std::size_t maxConnections, LogTap* log)
    : m_station(station), m_log(log), m_writeStall(writeStall), m_maxConnections(maxConnections), m_acceptor(io), m_retry(io)
{
}

// Close runs while m_alive still holds, so ending sessions can call back. Handlers that it
// cancelled may still be queued in the io_context with a bare this; the reset makes them return
// before they use it.
ControlServer::~ControlServer()
{
    Close();
    m_alive.reset();
}

bool ControlServer::Listen(const std::string& path, std::string* error, bool* replaced)
{
    const auto fail = [error](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    if (replaced)
        *replaced = false;
    // A server listens once: neither a second call while the acceptor is open nor a call after
    // Close gets further than this.
    if (m_closed || m_acceptor.is_open())
        return fail("the control socket is already taken or closed");
    if (path.empty())
        return fail("the control socket's path is empty");
    // One byte is needed for the terminating zero: with the 108 bytes of sun_path on Linux, a path
    // of 107 passes and one of 108 is refused.
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return fail(path + ": too long for a socket's path (at most " +
                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes)");

    std::string why;
    const FileDescriptor folder = OpenPrivateDirectory(DirectoryOf(path), &why);
    if (!folder)
        return fail(why);
    // Held until the socket listens (the descriptor's end lets it go).
    if (!LockDirectory(folder.Get(), kLockPatience, &why))
        return fail(path + ": " + why);

    const Found found = WhatIsAt(path);
    switch (found.kind) {
    case Found::Kind::Nothing:
        break;
    case Found::Kind::Listening:
        return fail("another server listens on " + path +
                    (found.pid > 0 ? " (pid " + std::to_string(found.pid) + ", " + ProcessName(found.pid) + ")"
                                   : std::string(" (its process id unknown)")));
    case Found::Kind::NoSocket:
        return fail(path + " exists and is no socket; it is left alone");
    case Found::Kind::Unreachable:
        return fail(path + ": " + found.why);
    case Found::Kind::Stale:
        // ENOENT is no failure here: the stale file is gone, which is all the bind needs.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail("cannot remove the stale socket " + path + ": " + Reason(errno));
        if (replaced)
            *replaced = true;
        break;
    }

    error_code ec;
    const stream_protocol::endpoint endpoint(path);
    // Each step runs only if the ones before it succeeded, so ec ends up holding the first
    // failure.
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    // Remembers that the file at the path is ours. When listen or lstat fails later the file must
    // go, but after a failed bind whatever is at the path belongs to someone else.
    bool bound = !ec;
    if (!ec)
        m_acceptor.listen(kBacklog, ec);
    // The file exists only once bind has made it, so its identity is read here, still under the
    // directory's lock.
    struct stat status {};
    if (!ec && ::lstat(path.c_str(), &status) != 0)
        ec = error_code(errno, boost::system::system_category());
    if (ec) {
        error_code ignored;
        m_acceptor.close(ignored);
        if (bound)
            ::unlink(path.c_str());
        return fail(path + ": " + ec.message());
    }
    // The directory keeps others out; the socket's own mode says the same.
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    // Device and inode let Close recognise this very file. m_path is set only on success, so Close
    // after a failed Listen removes nothing.
    m_device = status.st_dev;
    m_inode = status.st_ino;
    m_path = path;
    Accept();
    return true;
}

// The largest queue, not the sum: 10, 300 and 50 bytes give 300, and no sessions give 0.
std::size_t ControlServer::MostQueued() const
{
    std::size_t most = 0;
    for (const auto& [id, session] : m_sessions)
        most = std::max(most, session->Queued());
    return most;
}

// Keeps one accept pending at a time. Its handler arms the next one at once, arms it through
// m_retry after an error, or lets the chain end when the server closes.
void ControlServer::Accept()
{
    std::weak_ptr<int> alive = m_alive;
    m_acceptor.async_accept([this, alive](error_code ec, stream_protocol::socket socket) {
        // The expiry test must come first, since m_closed is read through this.
        if (alive.expired() || m_closed || ec == asio::error::operation_aborted)
            return;
        if (ec) {
            // Only the first failure of a row is logged: ten in a row give one error line, and the
            // next success gives one line that it works again.
            if (!std::exchange(m_acceptFailing, true))
                Log(LogKind::Error, "control socket: cannot accept a connection (" + ec.message() +
                                        "); trying again every " + std::to_string(kAcceptRetry.count()) + " ms");
            // An accept that fails for lack of descriptors would fail again at once, so without
            // this wait the loop would spin.
            m_retry.expires_after(kAcceptRetry);
            m_retry.async_wait([this, alive](error_code error) {
                // A cancelled wait arrives with an error. m_closed covers a wait that had already
                // run out, its handler queued, when Close cancelled the timer.
                if (!alive.expired() && !error && !m_closed)
                    Accept();
            });
            return;
        }
        if (std::exchange(m_acceptFailing, false))
            Log(LogKind::Info, "control socket: accepting connections again");
        Accepted(std::move(socket));
        Accept();
    });
}

void ControlServer::Accepted(stream_protocol::socket socket)
{
    error_code ignored;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        LogRefusal("control peer", "control", "its credentials cannot be read; connection closed", Reason(errno));
        socket.close(ignored);
        return;
    }
    if (peer.uid != ::geteuid()) {
        // Fixed texts: the refusal log counts refusals by them.
        LogRefusal(LocalPeerName(peer.pid), "control", "a process of another user; connection closed",
                   "uid " + std::to_string(peer.uid));
        socket.close(ignored);
        return;
    }
    // Counted before the new session is added: with a limit of 16 a peer that finds 15 sessions
    // gets in, and one that finds 16 is refused.
    if (m_sessions.size() >= m_maxConnections) {
        LogRefusal(LocalPeerName(peer.pid), "control",
                   std::to_string(m_maxConnections) + " control connections already; connection closed");
        socket.close(ignored);
        return;
    }
    Client client = MakeClient(peer.pid, "control");
    // Read now, because client is moved into the session below.
    const std::uint64_t id = client.id;
    std::weak_ptr<int> alive = m_alive;
    // The session's own pending operations can keep it alive after the server is gone, so its end
    // callback checks alive before it touches the map.
    auto session = std::make_shared<ControlSession>(std::move(socket), m_station, std::move(client),
                                                    [this, alive](std::uint64_t gone) {
                                                        if (!alive.expired())
                                                            m_sessions.erase(gone);
                                                    },
                                                    m_writeStall, m_log);
    // Entered before Start, so that the entry is there to erase when the session reports its end;
    // a session entered after its end would stay and count towards the limit.
    m_sessions.emplace(id, session);
    session->Start();
}

void ControlServer::Close()
{
    if (m_closed)
        return;
    m_closed = true;
    // The file first, while the socket still accepts: a server starting
    // now finds it live, or finds nothing, never a stale socket of ours.
    if (!m_path.empty()) {
        struct stat status {};
        // Another server may have replaced the file since; a different device or inode means it is
        // not ours to remove.
        if (::lstat(m_path.c_str(), &status) == 0 && status.st_dev == m_device && status.st_ino == m_inode)
            ::unlink(m_path.c_str());
        m_path.clear();
    }
    error_code ignored;
    m_acceptor.close(ignored);
    m_retry.cancel();
    // Each session takes itself out of the map as it ends.
    std::map<std::uint64_t, std::shared_ptr<ControlSession>> sessions = std::move(m_sessions);
    m_sessions.clear();
    for (auto& entry : sessions)
        entry.second->Stop();
}

} // namespace server
