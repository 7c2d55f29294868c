// A pass-through between the server and the transceiver's rigctld that
// notes when each line crossed it, in each direction: the wire as the two
// ends see it, for tests of what is sent in which order and how far apart.
// It runs on a thread of its own and forwards every accepted connection to
// the target on 127.0.0.1.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace servertest {

class RecordingProxy {
public:
    struct Line {
        std::chrono::steady_clock::time_point at; // when the proxy read it
        bool toTarget = false;                     // a request (else an answer line)
        std::string text;                          // without its "\n"
        int connection = 0;                        // 1 for the first connection forwarded
    };

    explicit RecordingProxy(std::string targetPort);
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    std::string Port() const;
    std::vector<Line> Lines() const;

    struct State; // shared with the handlers, which may outlive the proxy's own call

private:
    std::shared_ptr<State> m_state;
};

} // namespace servertest
