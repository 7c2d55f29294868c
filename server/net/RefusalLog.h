// The log lines for refused connections and requests, for every front end:
// "refused 127.0.0.1:50312 rigctl: not in the allowed addresses". A flood of
// refusals (a port scan, a program that reconnects without pause, a web
// page that retries) must not flood the log, so each kind of refusal, one
// protocol and one reason, gets at most one line an interval; those left
// out are counted, and the next line of that kind says how many:
// "refused 127.0.0.1:50314 rigctl: 64 connections already (37 more refused)".
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace server {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    static constexpr std::chrono::seconds kInterval{1};

    // now: the clock (tests give their own).
    explicit RefusalLog(Now now = Clock::now, Clock::duration interval = kInterval);

    // Logs the refusal, or counts it when its kind had a line less than an
    // interval ago. peer as EndpointText writes it; protocol names the
    // front end ("rigctl", "flrig"); why is one of a fixed set of texts
    // ("not in the allowed addresses"), as it makes the kind; detail, what
    // the peer sent that was refused, goes in brackets after it and is no
    // part of the kind. Safe from any thread.
    void Refuse(std::string_view peer, std::string_view protocol, std::string_view why,
                std::string_view detail = {});
    void Refuse(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol, std::string_view why,
                std::string_view detail = {});

    // Forgets every kind and its count: the next refusal of each is logged
    // (tests that look for a line start from here).
    void Forget();

private:
    struct Kind {
        Clock::time_point lastLine;
        std::uint64_t unlogged = 0;
    };

    Now m_now;
    Clock::duration m_interval;
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Kind, std::less<>> m_kinds;
};

// The server's one refusal log (RefusalLog::Refuse on one instance that
// lives for the program): what the gate and the front ends call when they
// turn a peer or a request away.
void LogRefusal(const boost::asio::ip::tcp::endpoint& peer, std::string_view protocol, std::string_view why,
                std::string_view detail = {});
void LogRefusal(std::string_view peer, std::string_view protocol, std::string_view why, std::string_view detail = {});

// That instance, for a gate made without a log of its own.
RefusalLog& ServerRefusalLog();

} // namespace server
