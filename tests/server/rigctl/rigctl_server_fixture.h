// A rigctld front end running for a test: its own io_context on a thread
// of its own (as zorvaned runs it), a FakeStation behind it (on 2 m FM,
// answering from inside Handle unless told otherwise), listening on
// 127.0.0.1 and a port the kernel picks. The test talks to it over real
// sockets, and runs anything that touches the server on the server's
// thread through OnServerThread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/app/Log.h"
#include "server/rigctl/RigctlServer.h"
#include "tests/server/support/fake_station.h"

namespace servertest {

// The server's log lines while it lives (the server writes them on its
// thread).
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    std::vector<std::string> Lines() const;
    // Whether a line holds the text.
    bool Has(const std::string& text) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    server::LogSink m_previous;
};

class RunningServer {
public:
    // Admits every connection unless told otherwise; the sessions wait as
    // long as in the program unless told otherwise.
    explicit RunningServer(server::RigctlServer::Admit admit = {}, server::RigctlSession::Timing timing = {});
    ~RunningServer(); // closes the server on its thread, then stops the thread
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    bool Listening() const { return m_listenError.empty(); }
    const std::string& ListenError() const { return m_listenError; }
    boost::asio::ip::tcp::endpoint Endpoint() const { return m_endpoint; }
    FakeStation& Station() { return m_station; }
    boost::asio::io_context& Io() { return m_io; }

    // Runs f on the server's thread and returns its result.
    template <typename F>
    auto OnServerThread(F f) -> decltype(f(std::declval<server::RigctlServer&>()))
    {
        using Result = decltype(f(std::declval<server::RigctlServer&>()));
        std::packaged_task<Result()> task([this, &f] { return f(m_server); });
        std::future<Result> result = task.get_future();
        boost::asio::post(m_io, [&task] { task(); });
        return result.get();
    }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    FakeStation m_station;
    server::RigctlServer m_server;
    boost::asio::ip::tcp::endpoint m_endpoint;
    std::string m_listenError;
    std::thread m_thread;
};

} // namespace servertest
