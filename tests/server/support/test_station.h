// A station for the front ends' tests, standing in for the real one: it
// answers the requests flrig's methods make (frequency, mode, PTT, split)
// from stored values, always a turn of the event loop later, as the real
// station answers what touches the unit. It can fail the next request of a
// name, answer as the transceiver's own rigctld would through the real
// station (raw normal-form lines), and hold answers until released. It
// records every request and every client that left.
//
// Handle and ClientGone run on the event thread; the rest may be called
// from the test's thread.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/station/Station.h"

namespace servertest {

class TestStation : public server::Station {
public:
    struct Values {
        std::string frequency = "14070000";
        std::string mode = "USB";
        std::string passband = "2400";
        std::string ptt = "0";
        std::string split = "0";
    };
    struct Asked {
        server::rigctl::Request request;
        server::Client client;
    };
    struct Gone {
        server::Client client;
        bool orderly;
    };

    explicit TestStation(boost::asio::io_context& io);

    void Handle(const server::rigctl::Request& request, const server::Client& client, Done done) override;
    void ClientGone(const server::Client& client, bool orderly) override;

    void Set(const Values& values);
    Values Get() const;
    // The next request of this name answers RPRT `code` and changes nothing.
    void FailNext(const std::string& name, int code);
    // Every answer as raw bytes in rigctld's normal form.
    void AnswerRaw(bool raw);
    // The next answer is exactly these raw bytes (and changes nothing).
    void AnswerNextWith(std::string raw);
    // Answers wait until released (in the order asked).
    void Hold(bool hold);
    void ReleaseHeld();

    std::vector<Asked> Requests() const;
    std::vector<Gone> GoneClients() const;
    // Waits until that many clients have left; false at the deadline.
    bool WaitForGone(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
    server::rigctl::Answer Answer(const server::rigctl::Request& request);

    boost::asio::io_context& m_io;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Values m_values;
    std::map<std::string, int> m_failNext;
    std::optional<std::string> m_nextRaw;
    bool m_raw = false;
    bool m_hold = false;
    std::vector<std::pair<Done, server::rigctl::Answer>> m_held;
    std::vector<Asked> m_requests;
    std::vector<Gone> m_gone;
};

} // namespace servertest
