// What both front ends (rigctl, flrig) do alike, as their one listener
// does it, over real sockets: a typed test over the two. Admission (a
// refused peer, the token), Close, listening (a taken port, IPv6
// loopback), the naming of clients, and accepting through an outage.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/flrig/FlrigServer.h"
#include "server/rigctl/RigctlServer.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/line_socket.h"
#include "tests/server/support/log_capture.h"
#include "tests/server/support/fake_station.h"
#include "tests/support/descriptors.h"

// Built with the sanitizers (address and undefined behaviour together,
// as this project builds them)?
#if defined(__SANITIZE_ADDRESS__)
#define FRONT_END_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FRONT_END_TEST_SANITIZED 1
#endif
#endif

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using servertest::kPatience;
using servertest::LogCapture;
using servertest::FakeStation;
using Clock = std::chrono::steady_clock;

// One client of the front end: connects, asks one request and reads its
// answer, or sees the server end the connection.
struct RigctlFrontEnd {
    using Server = server::RigctlServer;
    static constexpr const char* kProtocol = "rigctl";
    // Close ends a session as the server shutting down: orderly.
    static constexpr bool kClosedOrderly = true;

    class Client {
    public:
        explicit Client(const tcp::endpoint& server) : m_client(servertest::LineSocket::Connect(server)) {}
        bool Connected() const { return m_client.has_value(); }
        bool Ask() { return m_client->Send("t\n") && m_client->ReadLine() == std::optional<std::string>("0\n"); }
        // Sends a request; true when the server closes without an answer.
        bool AskedAndClosedUnheard()
        {
            m_client->Send("T 1\n"); // may fail: the server may have closed already
            return m_client->ReadUntilClosed() == std::optional<std::string>("");
        }
        bool EndedByServer() { return m_client->ReadUntilClosed().has_value(); }
        bool SendOnly() { return m_client->Send("t\n"); }
        int LocalPort() const { return m_client->LocalPort(); }
        void Close() { m_client->Close(); }

    private:
        std::optional<servertest::LineSocket> m_client;
    };
};

struct FlrigFrontEnd {
    using Server = server::FlrigServer;
    static constexpr const char* kProtocol = "flrig";
    // Close cuts a connection: abrupt, as flrig has no word for leaving.
    static constexpr bool kClosedOrderly = false;

    class Client {
    public:
        explicit Client(const tcp::endpoint& server)
            : m_client(server.port(), server.address().to_string())
        {
        }
        bool Connected() const { return m_client.Connected(); }
        bool Ask()
        {
            const std::optional<servertest::Response> response =
                m_client.Exchange(servertest::Post(servertest::HamlibCall("rig.get_ptt")));
            return response && response->result_int() == 200;
        }
        bool AskedAndClosedUnheard()
        {
            m_client.Send(servertest::Post(servertest::HamlibCall("rig.set_ptt"))); // may fail, as above
            return m_client.EndedByServer();
        }
        bool EndedByServer() { return m_client.EndedByServer(); }
        bool SendOnly() { return m_client.Send(servertest::Post(servertest::HamlibCall("rig.get_ptt"))); }
        int LocalPort() const { return m_client.LocalPort(); }
        void Close() { m_client.Close(); }

    private:
        servertest::HttpClient m_client;
    };
};

// The front end with a FakeStation behind it, listening on 127.0.0.1 at
// a port the kernel picks, its event loop on a thread of its own.
template <typename FrontEnd>
class FrontEndListener : public testing::Test {
protected:
    using Server = typename FrontEnd::Server;
    using Client = typename FrontEnd::Client;

    FrontEndListener()
        : server(io, station, [this](const tcp::endpoint& peer) { return Admit(peer); })
    {
    }
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(server.Listen({asio::ip::make_address_v4("127.0.0.1"), 0}, &error)) << error;
        endpoint = server.LocalEndpoints().front();
        thread = std::thread([this] { io.run(); });
    }
    ~FrontEndListener() override
    {
        if (thread.joinable()) {
            OnServerThread([this] {
                server.Close();
                work.reset();
                return 0;
            });
            thread.join();
        }
    }

    template <typename F>
    auto OnServerThread(F f)
    {
        // The handler owns the task: the waiting thread may go on (and drop
        // its future) while the task is still returning on the other.
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        asio::post(io, [task] { (*task)(); });
        return result.get();
    }

    std::shared_ptr<void> Admit(const tcp::endpoint& peer)
    {
        std::lock_guard lock(mutex);
        peers.push_back(peer);
        if (refuse)
            return {};
        auto token = std::make_shared<int>(0);
        tokens.push_back(token);
        return token;
    }
    std::size_t LiveTokens()
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(tokens.begin(), tokens.end(), [](const auto& t) { return !t.expired(); }));
    }
    std::vector<tcp::endpoint> Peers()
    {
        std::lock_guard lock(mutex);
        return peers;
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    FakeStation station{io, FakeStation::Timing::Inline};
    Server server;
    tcp::endpoint endpoint;
    std::thread thread;

    std::mutex mutex;
    bool refuse = false;
    std::vector<tcp::endpoint> peers;
    std::vector<std::weak_ptr<void>> tokens;
};

using FrontEnds = testing::Types<RigctlFrontEnd, FlrigFrontEnd>;
class FrontEndName {
public:
    template <typename T>
    static std::string GetName(int)
    {
        return T::kProtocol;
    }
};
TYPED_TEST_SUITE(FrontEndListener, FrontEnds, FrontEndName);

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

// Holds every descriptor the process may still open, under a soft limit
// lowered to just above those open now, until it is let go.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_limit);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (::fcntl(fd, F_GETFD) != -1)
                highest = fd;
        rlimit lowered = m_limit;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(0)) != -1;)
            m_held.push_back(fd);
    }
    ~DescriptorsUsedUp() { Release(); }
    void Release()
    {
        for (int fd : m_held)
            ::close(fd);
        m_held.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }
    bool Holding() const { return !m_held.empty(); }

private:
    rlimit m_limit{};
    std::vector<int> m_held;
};

// Out of descriptors, each accept fails; the first failure of the outage
// is one line, the retries none, and the first accept that works again
// another. The waiting client is then served.
TYPED_TEST(FrontEndListener, LogsAFailedAcceptOncePerOutage)
{
#ifdef FRONT_END_TEST_SANITIZED
    GTEST_SKIP() << "the undefined-behaviour sanitizer opens a pipe to check an object's type; out of "
                    "descriptors, it reports every such check as a finding";
#endif
    using Client = typename TestFixture::Client;
    LogCapture log;
    this->OnServerThread([this] {
        this->server.Listening().SetAcceptRetry(std::chrono::milliseconds(1));
        return 0;
    });
    const std::string protocol = TypeParam::kProtocol;
    // The client connects while the server's thread is held, so that its
    // connection waits to be accepted when the descriptors run out.
    std::promise<void> hold;
    asio::post(this->io, [held = hold.get_future()]() mutable { held.wait(); });
    Client waiting(this->endpoint);
    ASSERT_TRUE(waiting.Connected());
    {
        DescriptorsUsedUp used;
        hold.set_value();
        ASSERT_TRUE(used.Holding());
        ASSERT_TRUE(WaitUntil([this] {
            return this->OnServerThread([this] { return this->server.Listening().FailedAccepts(); }) >= 5;
        }));
    }
    ASSERT_TRUE(waiting.Ask());
    EXPECT_EQ(log.Count(protocol + ": cannot accept a connection on "), 1u) << log.All();
    EXPECT_EQ(log.Count("Too many open files"), 1u) << log.All();
    EXPECT_EQ(log.Count(protocol + ": accepting connections on "), 1u) << log.All();
}

TYPED_TEST(FrontEndListener, RefusedPeerIsClosedUnheard)
{
    using Client = typename TestFixture::Client;
    this->refuse = true;
    Client client(this->endpoint);
    ASSERT_TRUE(client.Connected());
    // Sent before the refusal lands, or refused by then: never answered.
    EXPECT_TRUE(client.AskedAndClosedUnheard());
    const std::vector<tcp::endpoint> peers = this->OnServerThread([this] { return this->Peers(); });
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers.front().port(), client.LocalPort());
    EXPECT_TRUE(this->station.Requests().empty());
    EXPECT_TRUE(this->station.GoneClients().empty());
}

TYPED_TEST(FrontEndListener, KeepsTheTokenForTheConnectionsLife)
{
    using Client = typename TestFixture::Client;
    Client client(this->endpoint);
    ASSERT_TRUE(client.Ask());
    EXPECT_EQ(this->OnServerThread([this] { return this->LiveTokens(); }), 1u);
    client.Close();
    ASSERT_TRUE(this->station.WaitGone(1, kPatience));
    EXPECT_EQ(this->OnServerThread([this] { return this->LiveTokens(); }), 0u);
}

// Close ends every connection at once, idle or waiting at the station
// (the station hears of each before Close returns), takes no more, and
// leaves no descriptor open.
TYPED_TEST(FrontEndListener, CloseEndsEveryConnectionAndLeaksNoDescriptor)
{
    using Client = typename TestFixture::Client;
    const testsupport::DescriptorWatch watch;
    {
        Client idle(this->endpoint);
        ASSERT_TRUE(idle.Ask());
        this->station.SetTiming(FakeStation::Timing::Held);
        Client waiting(this->endpoint);
        ASSERT_TRUE(waiting.SendOnly());
        ASSERT_TRUE(this->station.WaitRequests(2, kPatience));

        const std::size_t goneAtClose = this->OnServerThread([this] {
            this->server.Close();
            return this->station.GoneClients().size();
        });
        EXPECT_EQ(goneAtClose, 2u);
        for (const FakeStation::Gone& gone : this->station.GoneClients())
            EXPECT_EQ(gone.orderly, TypeParam::kClosedOrderly) << gone.client.Label();
        EXPECT_TRUE(idle.EndedByServer());
        EXPECT_TRUE(waiting.EndedByServer());
        // The late answer to the request cut off finds nobody.
        this->station.ReleaseHeld(server::rigctl::Answer{});
        EXPECT_TRUE(this->OnServerThread([this] { return this->server.LocalEndpoints().empty(); }));
        EXPECT_FALSE(Client(this->endpoint).Connected());
        std::string error;
        EXPECT_FALSE(this->OnServerThread([this, &error] {
            return this->server.Listen({asio::ip::make_address_v4("127.0.0.1"), 0}, &error);
        }));
        EXPECT_EQ(error, "127.0.0.1:0: the server is closed");
        EXPECT_EQ(this->station.GoneClients().size(), 2u);
    }
    EXPECT_EQ(watch.Leaked(), "");
}

TYPED_TEST(FrontEndListener, NamesTheAddressItCannotListenOn)
{
    asio::io_context other;
    FakeStation station(other, FakeStation::Timing::Inline);
    typename TestFixture::Server second(other, station, [](const tcp::endpoint&) { return std::make_shared<int>(0); });
    std::string error;
    EXPECT_FALSE(second.Listen(this->endpoint, &error));
    EXPECT_EQ(error, "127.0.0.1:" + std::to_string(this->endpoint.port()) + ": Address already in use");
    EXPECT_TRUE(second.LocalEndpoints().empty());
}

TYPED_TEST(FrontEndListener, ListensOnIpv6Loopback)
{
    using Client = typename TestFixture::Client;
    std::string error;
    const bool listening = this->OnServerThread([this, &error] {
        return this->server.Listen({asio::ip::make_address_v6("::1"), 0}, &error);
    });
    if (!listening)
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    const std::vector<tcp::endpoint> endpoints =
        this->OnServerThread([this] { return this->server.LocalEndpoints(); });
    ASSERT_EQ(endpoints.size(), 2u);
    Client client(endpoints[1]);
    ASSERT_TRUE(client.Ask());
    ASSERT_EQ(this->station.Requests().size(), 1u);
    EXPECT_EQ(this->station.Requests()[0].client.address, "[::1]:" + std::to_string(client.LocalPort()));
}

TYPED_TEST(FrontEndListener, NamesEachClientByItsAddressAndNumbersThemApart)
{
    using Client = typename TestFixture::Client;
    Client first(this->endpoint);
    Client second(this->endpoint);
    ASSERT_TRUE(first.Ask());
    ASSERT_TRUE(second.Ask());
    const std::vector<FakeStation::Asked> requests = this->station.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].client.address, "127.0.0.1:" + std::to_string(first.LocalPort()));
    EXPECT_EQ(requests[1].client.address, "127.0.0.1:" + std::to_string(second.LocalPort()));
    for (const FakeStation::Asked& request : requests)
        EXPECT_EQ(request.client.protocol, TypeParam::kProtocol);
    EXPECT_NE(requests[0].client.id, requests[1].client.id);
    EXPECT_NE(requests[0].client.id, 0u);
}

} // namespace
