// A stand-in for zorvaned's control socket, for what the real server shows
// only in situations a test cannot make at will: the sequencer keeping the
// unit in TX, a request superseded or refused, a server shutting down, one
// that does not answer or closes before its answer.
//
// It listens at a path, takes any number of connections one after the
// other or at once, and answers each request line with what its script
// returns for it. After the script's lines for a watch (its answer), the
// station's state event follows, as the real server's first event.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/Protocol.h"

namespace ctltest {

// Closes the connection in place of a line.
inline const std::string kCloseConnection = "<close>";

class FakeControlServer {
public:
    // The lines (without newline) to send for one request.
    using Script = std::function<std::vector<std::string>(const control::Request&)>;

    // Listens at path (its directory must exist) and answers by script.
    FakeControlServer(std::string path, control::Station station, Script script);
    ~FakeControlServer(); // stops, closes every connection, removes the socket
    FakeControlServer(const FakeControlServer&) = delete;
    FakeControlServer& operator=(const FakeControlServer&) = delete;

    const std::string& Error() const { return m_error; } // empty once it listens
    const std::string& Path() const { return m_path; }

    // Every request received so far, in order, over all connections.
    std::vector<control::Request> Requests() const;
    std::vector<control::RequestKind> RequestKinds() const;
    int Connections() const;
    // Sends the line to every connection that asked to watch.
    void Broadcast(const std::string& line);
    // Waits until `count` requests have come; false at the deadline.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // The answer zorvaned gives: the request's kind and id, and the rest
    // as given.
    static std::string AnswerTo(const control::Request& request, control::Answer answer);
    // The state event of the station.
    static std::string StateEvent(const control::Station& station);

private:
    struct Connection {
        int fd = -1;
        std::string input;
        bool watching = false;
    };
    void Run();
    void Serve(Connection& connection);

    std::string m_path;
    control::Station m_station;
    Script m_script;
    std::string m_error;
    int m_listener = -1;
    int m_stopRead = -1;
    int m_stopWrite = -1;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<control::Request> m_requests;
    std::vector<Connection> m_connections;
    int m_accepted = 0;
    std::thread m_thread;
};

} // namespace ctltest
