// A stand-in for the transceiver's own rigctld, for the faults the real one
// cannot show: it answers each request line as the test's script says,
// late, in pieces, never, or by closing the connection. It listens on a
// port of its own on 127.0.0.1 and runs on the test's io_context; it may be
// destroyed while that still holds its handlers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace servertest {

class FakeUpstream {
public:
    struct Step {
        std::chrono::milliseconds after{0}; // after the step before, or after the request line came
        std::string bytes;                  // written then (may be empty)
        bool close = false;                 // and then the connection is closed
    };
    // The steps that answer `line` on the connection numbered `connection`
    // (1 for the first accepted). No steps: the line is never answered.
    // The steps of one connection run one after another, those of a later
    // line after those of the line before.
    using Script = std::function<std::vector<Step>(int connection, const std::string& line)>;

    struct Heard {
        int connection = 0;
        std::string line; // without its "\n"
        bool operator==(const Heard&) const = default;
    };

    // One line heard or one step's bytes written, with when: the wire as
    // the fake saw it, for the tests that judge from timestamps.
    struct Timed {
        std::chrono::steady_clock::time_point at; // when it was read, or when its write completed
        int connection = 0;
        bool request = false; // a request line heard (without its "\n"); else a step's bytes written
        std::string text;
    };

    FakeUpstream(boost::asio::io_context& io, Script script);
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    std::string Port() const;
    // Connections accepted so far.
    int Accepted() const;
    // Every request line received, in order, over all connections.
    const std::vector<Heard>& Requests() const;
    // Every request line heard and every step written, in order, with
    // times. A step that writes no bytes is not in it.
    const std::vector<Timed>& Timeline() const;

private:
    struct State;
    class Connection;
    static void Accept(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
};

// The script of a transceiver that keys as asked: the link's check is
// answered as AfterCheck does, every other line "RPRT 0" after `delay`,
// except those `special` answers itself (it returns nullopt for the others).
using SpecialAnswer = std::function<std::optional<std::vector<FakeUpstream::Step>>(int connection,
                                                                                   const std::string& line)>;
FakeUpstream::Script ObligingTransceiver(SpecialAnswer special = {},
                                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// The link's check on each connection answered as by a transceiver that
// answers: "\chk_vfo" 0 (no VFO mode), the connection's first "f"
// kCheckFrequency and its first "\dump_state" kCheckDumpState; every other
// line by `script`.
FakeUpstream::Script AfterCheck(FakeUpstream::Script script);
inline constexpr const char* kCheckFrequency = "145000000\n";
// A \dump_state block cut short: the link reads it to its "done" only.
inline constexpr const char* kCheckDumpState = "1\n1\n0\ndone\n";

// The requests the link's check sends first on each connection, in order.
std::vector<std::string> CheckRequests();

} // namespace servertest
