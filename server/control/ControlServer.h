// zorvaned's control socket: a Unix stream socket on this machine
// (control::DefaultSocketPath(), or --control PATH) for the window,
// zorvane-ctl and scripts, one ControlSession a connection, talking to
// the station (StationControl).
//
// The socket's directory is private: Listen creates it with mode 0700, and
// takes an existing one only when it is a directory of this user closed to
// group and others (OpenPrivateDirectory); it never changes the mode of a
// directory it did not make. A socket file left at the path by a server
// that was killed (nothing accepts on it: connecting is refused) is
// replaced; one on which a process still accepts is left alone, and
// Listen fails naming that process. Anything else at the path (a file, a
// directory) is left alone too. The check and the bind are made under a
// lock on the directory, so that two servers starting at once cannot both
// take the path.
//
// Each accepted peer's user, as the kernel gives it (SO_PEERCRED), must be
// this process's own, root's peers included: a peer of another user is
// closed at once, before it reaches the station, and logged (at most one
// line a second for all such refusals, RefusalLog.h). So is a peer beyond
// the connection limit (kMaxConnections unless given). A client is named by its program and process id
// ("zorvane-ctl[4242]", protocol "control"), and numbered with the TCP
// clients.
//
// Close stops accepting, ends every connection (orderly: the server ended
// it) and removes the socket file, but only while the path still names
// the socket this server bound. Everything runs on the io_context's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

#include "server/control/ControlSession.h"
#include "server/control/StationControl.h"

namespace server {

class ControlServer {
public:
    static constexpr std::size_t kMaxConnections = 16;
    static constexpr int kBacklog = 16;
    // How long a failed accept (out of descriptors, most often) waits
    // before the next try.
    static constexpr std::chrono::milliseconds kAcceptRetry{100};
    // How long Listen waits for another server that is checking or binding
    // the same directory's socket at the same moment.
    static constexpr std::chrono::seconds kLockPatience{5};

    // writeStall: each connection's, for tests; maxConnections: fewer
    // than kMaxConnections where the descriptors are scarce.
    // log: the log tap for watchers that ask for the log, or null.
    ControlServer(boost::asio::io_context& io, StationControl& station,
                  std::chrono::milliseconds writeStall = ControlSession::kWriteStall,
                  std::size_t maxConnections = kMaxConnections, LogTap* log = nullptr);
    ~ControlServer(); // Close()
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Takes the socket at path and starts accepting; once. False, with
    // *error saying why ("another server listens on PATH (pid 4242,
    // zorvaned)", "/run/user/1000/zorvane is open to group or others (mode
    // 0755)"), when it cannot; nothing is then left open, and nothing at
    // the path was changed. *replaced says whether a stale socket file was
    // replaced.
    bool Listen(const std::string& path, std::string* error, bool* replaced = nullptr);

    // The path listened on; empty before Listen and after Close.
    const std::string& Path() const { return m_path; }

    // The connections open now.
    std::size_t ConnectionCount() const { return m_sessions.size(); }
    // The most bytes queued for any one connection now.
    std::size_t MostQueued() const;

    // Stops accepting, ends every connection (each reported to the station
    // as gone, orderly) and removes the socket file when it is still the
    // one bound here. Safe to call twice.
    void Close();

private:
    void Accept();
    void Accepted(boost::asio::local::stream_protocol::socket socket);

    StationControl& m_station;
    LogTap* m_log = nullptr;
    std::chrono::milliseconds m_writeStall;
    std::size_t m_maxConnections;
    boost::asio::local::stream_protocol::acceptor m_acceptor;
    boost::asio::steady_timer m_retry;
    std::string m_path;
    dev_t m_device = 0; // of the socket file bound
    ino_t m_inode = 0;
    bool m_closed = false;
    bool m_acceptFailing = false; // an outage of accepts has been logged
    std::map<std::uint64_t, std::shared_ptr<ControlSession>> m_sessions;
    // Pending handlers hold a weak copy; once the server is gone they find
    // it expired and touch nothing.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace server
