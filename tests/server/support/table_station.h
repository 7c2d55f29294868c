// A station for the front-end tests, in place of the real one: it keeps a
// PTT, a frequency and a mode, answers the open sequence of Hamlib's NET
// rigctl (\chk_vfo, \dump_state from the recorded block of the real
// rigctld, v, f, s, m, \get_powerstat ...) and RPRT -11 to anything else,
// and records every request and every ClientGone for the test to read.
//
// Handle and ClientGone run on the server's thread; the test thread reads
// the records and waits for them under the station's lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/station/Station.h"

namespace servertest {

// The recorded \dump_state block, one line a value, "done" last; empty
// when the file cannot be read.
std::vector<std::string> RecordedDumpState();

class TableStation : public server::Station {
public:
    enum class Timing {
        Inline, // done is called from inside Handle
        Later,  // done is posted to the io_context, after `delay` if it is set
        Never,  // done is kept and never called
    };

    explicit TableStation(boost::asio::io_context& io);

    void SetTiming(Timing timing, std::chrono::milliseconds delay = {});
    // Calls the dones kept under Timing::Never, late, with this answer.
    void AnswerKept(const server::rigctl::Answer& answer);

    void Handle(const server::rigctl::Request& request, const server::Client& client, Done done) override;
    void ClientGone(const server::Client& client, bool orderly) override;

    struct Seen {
        server::Client client;
        server::rigctl::Request request;
    };
    struct Gone {
        server::Client client;
        bool orderly;
    };
    std::vector<Seen> Requests() const;
    std::vector<Gone> GoneClients() const;
    // The requests' long names with their arguments ("set_ptt 1"), for one
    // client id (0: all).
    std::vector<std::string> RequestNames(std::uint64_t client = 0) const;
    std::string Ptt() const;
    // Most requests of one client at the station at once.
    int MostAtOnce() const;

    // Wait (at most `patience`) until that many clients are gone, or that
    // many requests have come; true when they have.
    bool WaitGone(std::size_t count, std::chrono::milliseconds patience) const;
    bool WaitRequests(std::size_t count, std::chrono::milliseconds patience) const;

private:
    server::rigctl::Answer AnswerTo(const server::rigctl::Request& request);
    void Finish(std::uint64_t client, Done done, server::rigctl::Answer answer);

    boost::asio::io_context& m_io;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Timing m_timing = Timing::Inline;
    std::chrono::milliseconds m_delay{0};
    std::vector<std::string> m_dumpState;
    std::string m_ptt = "0";
    std::string m_frequency = "145000000";
    std::string m_mode = "FM";
    std::string m_passband = "15000";
    std::vector<Seen> m_requests;
    std::vector<Gone> m_gone;
    std::map<std::uint64_t, int> m_atOnce;
    int m_mostAtOnce = 0;
    std::vector<Done> m_kept;
};

} // namespace servertest
