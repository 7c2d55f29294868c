// A station for the front ends' tests, standing in for the real one. It
// keeps a PTT, a frequency, a mode with its passband and a split, answers
// the requests both front ends make from them (Hamlib's NET rigctl open
// sequence: \chk_vfo, \dump_state from the recorded block of the real
// rigctld, v, f, s, m, \get_powerstat ...; flrig's methods: frequency,
// mode, PTT, split) and RPRT -11 to anything else. It can fail the next
// request of a name, answer as the transceiver's own rigctld would through
// the real station (raw normal-form lines), and hold answers until
// released. It records every request and every client that left.
//
// Handle and ClientGone run on the server's thread; the rest may be called
// from the test's thread, and the waits wait under the station's lock.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/station/Station.h"

namespace servertest {

// The recorded \dump_state block, one line a value, "done" last; empty
// when the file cannot be read.
std::vector<std::string> RecordedDumpState();

class FakeStation : public server::Station {
public:
    struct Values {
        std::string frequency = "14070000";
        std::string mode = "USB";
        std::string passband = "2400";
        std::string ptt = "0";
        std::string split = "0";
    };
    enum class Timing {
        Inline, // done is called from inside Handle
        Later,  // done is posted to the io_context, after `delay` if it is set
        Held,   // done is kept until ReleaseHeld
    };
    struct Asked {
        server::Client client;
        server::rigctl::Request request;
    };
    struct Gone {
        server::Client client;
        bool orderly;
    };

    // Values{} unless told otherwise.
    explicit FakeStation(boost::asio::io_context& io, Timing timing = Timing::Later);
    FakeStation(boost::asio::io_context& io, Values values, Timing timing);

    void Handle(const server::rigctl::Request& request, const server::Client& client, Done done) override;
    void ClientGone(const server::Client& client, bool orderly) override;

    void SetTiming(Timing timing, std::chrono::milliseconds delay = {});
    void Set(const Values& values);
    Values Get() const;
    // The next request of this name answers RPRT `code` and changes nothing.
    void FailNext(const std::string& name, int code);
    // Every answer as raw bytes in rigctld's normal form.
    void AnswerRaw(bool raw);
    // The next answer is exactly these raw bytes (and changes nothing).
    void AnswerNextWith(std::string raw);
    // Answers the requests held under Timing::Held, late, in the order
    // asked: each with its own answer, or every one with `instead`. What
    // they changed stays changed.
    void ReleaseHeld();
    void ReleaseHeld(const server::rigctl::Answer& instead);

    std::vector<Asked> Requests() const;
    // The requests' long names with their arguments ("set_ptt 1"), for one
    // client id (0: all).
    std::vector<std::string> RequestNames(std::uint64_t client = 0) const;
    std::vector<Gone> GoneClients() const;
    // Most requests of one client at the station at once.
    int MostAtOnce() const;

    // Wait (at most `patience`) until that many clients are gone, or that
    // many requests have come; true when they have.
    bool WaitGone(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
    bool WaitRequests(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

private:
    server::rigctl::Answer AnswerTo(const server::rigctl::Request& request);
    void Release(const std::optional<server::rigctl::Answer>& instead);
    void Finish(std::uint64_t client, const Done& done, const server::rigctl::Answer& answer);

    struct Held {
        std::uint64_t client;
        Done done;
        server::rigctl::Answer answer;
    };

    boost::asio::io_context& m_io;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Values m_values;
    Timing m_timing;
    std::chrono::milliseconds m_delay{0};
    std::vector<std::string> m_dumpState;
    std::map<std::string, int> m_failNext;
    std::optional<std::string> m_nextRaw;
    bool m_raw = false;
    std::vector<Held> m_held;
    std::vector<Asked> m_requests;
    std::vector<Gone> m_gone;
    std::map<std::uint64_t, int> m_atOnce;
    int m_mostAtOnce = 0;
};

} // namespace servertest
