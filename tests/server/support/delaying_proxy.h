// A pass-through between the server and the transceiver's rigctld that
// makes rigctld slow on demand: it holds the request lines that begin with
// a given text before it passes them on (rigctld acts on them late), holds
// the answers to such requests before it passes them back (rigctld answers
// late), and drops every connection at once. Each line is noted with when
// the proxy read it and when it left the proxy for the other end, or that
// it never did (that end had gone first).
//
// Requests reach rigctld one at a time, in the order the proxy read them
// over all connections, each once rigctld has answered the one before (or
// that one's connection has ended): rigctld carries out one command at a
// time, so a request held back, or one a stopped rigctld has not answered,
// holds back every later one, on any connection, and the order in which
// rigctld carried them out is the order of the lines. A request whose
// client has gone still reaches rigctld, as bytes in rigctld's socket
// would; an answer whose client has gone is dropped. Answers are paired
// with their requests by the answer's shape (server::rigctl::ShapeOf), as
// the server's link reads them.
//
// It runs on a thread of its own and connects each accepted connection to
// the target port on 127.0.0.1; a connection the target refuses is closed
// at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace servertest {

class DelayingProxy {
public:
    using Clock = std::chrono::steady_clock;

    struct Line {
        int connection = 0;    // 1 for the first accepted
        bool toTarget = false; // a request; else a line of an answer
        std::string text;      // without its "\n"
        Clock::time_point read; // when the proxy read it
        std::optional<Clock::time_point> left; // when its write to the other end completed; none: it never will
    };

    explicit DelayingProxy(std::string targetPort);
    ~DelayingProxy();
    DelayingProxy(const DelayingProxy&) = delete;
    DelayingProxy& operator=(const DelayingProxy&) = delete;

    std::string Port() const;

    // From now on each request line that begins with `prefix` goes on to
    // rigctld `hold` after the proxy read it (and every later request
    // waits behind it).
    void HoldRequests(std::string prefix, std::chrono::milliseconds hold);
    // From now on the answer to each request that begins with `prefix`
    // goes back `hold` after the proxy read its first line from rigctld.
    void HoldAnswers(std::string prefix, std::chrono::milliseconds hold);
    // No more holds; lines held already keep their time.
    void ClearHolds();
    // Closes every connection now, both ends, with the lines it holds;
    // new connections are taken as before. Returns once they are closed.
    void DropAll();

    // Connections accepted so far, also those that rigctld refused.
    int Accepted() const;
    std::vector<Line> Lines() const;

    struct State; // shared with the handlers, which may outlive the proxy's own call

private:
    std::shared_ptr<State> m_state;
};

} // namespace servertest
