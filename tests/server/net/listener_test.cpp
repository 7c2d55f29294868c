// The listener on its own, over real sockets on 127.0.0.1: the options an
// accepted connection comes with, and accepting through an outage of
// descriptors.
#include "server/net/Listener.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/server/support/line_socket.h"
#include "tests/server/support/log_capture.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using servertest::kPatience;
using servertest::LineSocket;
using servertest::LogCapture;
using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 with its event loop on a thread of its own; the
// sockets it hands over are kept here, or looked at and dropped by
// `inspect`.
class RunningListener {
public:
    using Inspect = std::function<void(tcp::socket&)>;
    explicit RunningListener(Inspect inspect = {})
        : m_inspect(std::move(inspect)),
          m_listener(m_io, "rigctl", [](const tcp::endpoint&) { return std::make_shared<int>(0); },
                     [this](tcp::socket socket, const tcp::endpoint&, std::shared_ptr<void>) {
                         if (m_inspect)
                             m_inspect(socket);
                         std::lock_guard lock(m_mutex);
                         m_accepted.push_back(std::move(socket));
                     })
    {
        std::string error;
        m_listening = m_listener.Listen({asio::ip::make_address_v4("127.0.0.1"), 0}, &error);
        m_error = error;
        if (m_listening)
            m_endpoint = m_listener.LocalEndpoints().front();
        m_thread = std::thread([this] { m_io.run(); });
    }
    bool Listening() const { return m_listening; }
    const std::string& Error() const { return m_error; }
    tcp::endpoint Endpoint() const { return m_endpoint; }
    std::size_t Accepted()
    {
        std::lock_guard lock(m_mutex);
        return m_accepted.size();
    }
    template <typename F>
    auto OnThread(F f)
    {
        // The handler owns the task: the waiting thread may go on (and drop
        // its future) while the task is still returning on the other.
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        asio::post(m_io, [task] { (*task)(); });
        return result.get();
    }
    server::Listener& Get() { return m_listener; }

    ~RunningListener()
    {
        OnThread([this] {
            m_listener.Stop();
            std::lock_guard lock(m_mutex);
            m_accepted.clear();
            m_work.reset();
            return 0;
        });
        m_thread.join();
    }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work = asio::make_work_guard(m_io);
    Inspect m_inspect;
    std::mutex m_mutex;
    std::vector<tcp::socket> m_accepted;
    server::Listener m_listener;
    bool m_listening = false;
    std::string m_error;
    tcp::endpoint m_endpoint;
    std::thread m_thread;
};

template <typename Done>
bool WaitUntil(Done done)
{
    const auto deadline = Clock::now() + kPatience;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int IntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

struct Options {
    int noDelay, keepAlive, idle, interval, count;
    bool operator==(const Options&) const = default;
};

// Every connection, not only the first, comes without Nagle's delay and
// with the dead-peer probe (10 s quiet, 3 probes 5 s apart).
TEST(Listener, HandsOverSocketsWithoutDelayAndWithTheDeadPeerProbe)
{
    std::mutex mutex;
    std::vector<Options> seen;
    RunningListener listener([&](tcp::socket& socket) {
        const int fd = socket.native_handle();
        std::lock_guard lock(mutex);
        seen.push_back({IntOption(fd, IPPROTO_TCP, TCP_NODELAY), IntOption(fd, SOL_SOCKET, SO_KEEPALIVE),
                        IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                        IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT)});
    });
    ASSERT_TRUE(listener.Listening()) << listener.Error();
    std::vector<LineSocket> clients;
    for (int i = 0; i < 3; ++i) {
        std::optional<LineSocket> client = LineSocket::Connect(listener.Endpoint());
        ASSERT_TRUE(client);
        clients.push_back(std::move(*client));
    }
    ASSERT_TRUE(WaitUntil([&] { return listener.Accepted() == 3; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 3u);
    for (const Options& options : seen)
        EXPECT_EQ(options, (Options{1, 1, 10, 5, 3}));
}

// The error names the address asked for; written as a peer would be
// (127.0.0.1:0), it would name one that works.
TEST(Listener, NamesAnIpv4AddressInIpv6FormAsGiven)
{
    asio::io_context io;
    server::Listener listener(io, "rigctl", {}, {});
    std::string error;
    EXPECT_FALSE(listener.Listen({asio::ip::make_address("::ffff:127.0.0.1"), 0}, &error));
    EXPECT_EQ(error.rfind("[::ffff:127.0.0.1]:0: ", 0), 0u) << error;
    EXPECT_TRUE(listener.LocalEndpoints().empty());
}

} // namespace
