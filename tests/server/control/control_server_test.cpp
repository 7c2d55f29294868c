// The control socket with a raw client on it, in front of a station that
// records what reaches it: every request and its answer, the watch, the
// ends of a connection, the limits, and how the socket's file and its
// directory are taken and left.
#include "server/control/ControlServer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <grp.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/SocketPath.h"
#include "server/net/RefusalLog.h"
#include "tests/server/support/line_socket.h"
#include "tests/server/support/log_capture.h"
#include "tests/server/support/recording_control.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/scoped_variable.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using servertest::Clock;
using servertest::LineSocket;
using servertest::RecordingControl;
using servertest::WithoutLineEnd;

constexpr uid_t kNobody = 65534;

// The name the server gives this process as a client: its program name as
// the kernel keeps it (at most 15 bytes) and its id.
std::string OwnClientName()
{
    return std::string(program_invocation_short_name).substr(0, 15) + "[" + std::to_string(::getpid()) + "]";
}

// A socket file at the path with nothing listening on it, as a server
// killed with SIGKILL leaves it.
bool MakeStaleSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(fd, 1) == 0;
    ::close(fd);
    return bound;
}

mode_t ModeOf(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

control::Event MakeEvent(control::EventKind kind, std::string time)
{
    control::Event event;
    event.kind = kind;
    event.time = std::move(time);
    return event;
}

bool Exists(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.Error().empty()) << home.Error();
        runtime = home.Root() + "/runtime";
        path = control::DefaultSocketPath();
        ASSERT_EQ(path, runtime + "/zorvane/zorvaned.socket");
        // Every test that looks for a refusal's line sees its own.
        server::ServerRefusalLog().Forget();
    }
    void TearDown() override { Stop(); }

    // Runs f on the server's thread and returns what it returned.
    template <typename F>
    auto OnLoop(F f)
    {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    // Takes the socket and runs the server's loop on a thread of its own.
    bool Start(std::string* error = nullptr, bool* replaced = nullptr)
    {
        server = std::make_unique<server::ControlServer>(io, station, writeStall);
        std::string why;
        if (!server->Listen(path, &why, replaced)) {
            if (error)
                *error = why;
            return false;
        }
        loop = std::thread([this] { io.run(); });
        return true;
    }

    void Stop()
    {
        if (loop.joinable()) {
            OnLoop([this] { server->Close(); });
            guard.reset();
            io.stop();
            loop.join();
        }
        server.reset();
    }

    std::size_t Connections() { return OnLoop([this] { return server->ConnectionCount(); }); }

    LineSocket Connect(int receiveBuffer = 0)
    {
        std::optional<LineSocket> socket = LineSocket::ConnectLocal(path, receiveBuffer);
        EXPECT_TRUE(socket.has_value()) << path << ": " << std::strerror(errno);
        return std::move(socket).value_or(LineSocket(-1));
    }

    // The next line, as JSON; null when none came or it is no JSON.
    static json ReadJson(LineSocket& socket)
    {
        const std::optional<std::string> line = socket.ReadLine();
        if (!line)
            return nullptr;
        return json::parse(WithoutLineEnd(*line), nullptr, false);
    }

    static json Ask(LineSocket& socket, const std::string& line)
    {
        if (!socket.Send(line + "\n"))
            return "<write failed>";
        return ReadJson(socket);
    }

    // The event as the station made it: a line of the protocol, without
    // the time stamp, which the watch's first event takes when it is sent.
    static json WithoutTime(json object)
    {
        object.erase("time");
        return object;
    }

    bool WaitForGone(std::size_t count)
    {
        return station.WaitUntil([&] { return station.Left().size() >= count; });
    }

    servertest::LogCapture log;
    sim::ScopedPortsDirectory home{sim::Home::Whole};
    std::string runtime;
    std::string path;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    RecordingControl station{io};
    std::chrono::milliseconds writeStall = server::ControlSession::kWriteStall;
    std::unique_ptr<server::ControlServer> server;
    std::thread loop;
};

// Each request on one connection: it reaches the station as sent, and the
// station's answer comes back as the station gave it, with the request's
// id; blank lines between are passed over.
TEST_F(ControlServerTest, EachRequestReachesTheStationAndItsAnswerComesBack)
{
    ASSERT_TRUE(Start());
    struct Case {
        const char* name;
        std::string line;
        control::RequestKind kind;
        bool confirmed;
        const char* outcome;
        const char* unit;
    };
    const Case cases[] = {
        {"key", R"({"request":"key","id":1})", control::RequestKind::Key, false, "done", "TX"},
        {"state", R"({"request":"state","id":"two"})", control::RequestKind::State, false, "done", "TX"},
        {"unkey", R"({"request":"unkey","id":{"n":[3]}})", control::RequestKind::Unkey, false, "done", "RX"},
        {"force-rx confirmed", R"({"request":"force-rx","confirmed":true,"id":4})", control::RequestKind::ForceRx,
         true, "done", "RX"},
        {"force-rx not confirmed", R"({"request":"force-rx","id":5})", control::RequestKind::ForceRx, false,
         "refused", "RX"},
        {"no id", "\n  \r\n" R"({"request":"state"})", control::RequestKind::State, false, "done", "RX"},
    };
    LineSocket socket = Connect();
    std::size_t asked = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const json answer = Ask(socket, each.line);
        const std::vector<RecordingControl::Asked> commands = station.Commands();
        ASSERT_EQ(commands.size(), ++asked);
        const RecordingControl::Asked& command = commands.back();
        EXPECT_EQ(command.request.kind, each.kind);
        EXPECT_EQ(command.request.confirmed, each.confirmed);
        EXPECT_EQ(command.client.protocol, "control");
        EXPECT_EQ(command.client.address, OwnClientName());
        const json sent = json::parse(each.line.substr(each.line.find('{')));
        EXPECT_EQ(answer, control::ToJson(command.answer));
        EXPECT_EQ(answer["id"], sent.contains("id") ? sent["id"] : json(nullptr));
        EXPECT_EQ(answer["answer"], sent["request"]);
        EXPECT_EQ(answer["outcome"], each.outcome);
        EXPECT_EQ(answer["unit"], each.unit);
    }
    // One client for the connection's life.
    for (const RecordingControl::Asked& command : station.Commands())
        EXPECT_EQ(command.client.id, station.Commands().front().client.id);
}

// Several requests in one write: the second reaches the station only once
// the first is answered, and the answers come in their order.
TEST_F(ControlServerTest, RequestsSentTogetherAreTakenOneAtATime)
{
    ASSERT_TRUE(Start());
    station.Hold();
    LineSocket socket = Connect();
    ASSERT_TRUE(socket.Send(R"({"request":"key","id":1})" "\n" R"({"request":"unkey","id":2})" "\n"
                            R"({"request":"state","id":3})" "\n"));
    ASSERT_TRUE(station.WaitUntil([&] { return station.Commands().size() == 1; }));
    // The server's loop goes round with the others still in its hands.
    for (int turn = 0; turn < 10; ++turn)
        OnLoop([] { return 0; });
    EXPECT_EQ(station.Commands().size(), 1u);
    station.ReleaseHeld();
    EXPECT_EQ(ReadJson(socket)["id"], 1);
    EXPECT_EQ(ReadJson(socket)["id"], 2);
    EXPECT_EQ(ReadJson(socket)["id"], 3);
    const std::vector<RecordingControl::Asked> commands = station.Commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].request.kind, control::RequestKind::Key);
    EXPECT_EQ(commands[1].request.kind, control::RequestKind::Unkey);
    EXPECT_EQ(commands[2].request.kind, control::RequestKind::State);
}

// A watch is answered, then the station now comes as a state event, then
// each event as it happens: a key from another client, a fail-safe, the
// unit lost and found. Log events only reach a watch that asked for them.
TEST_F(ControlServerTest, WatchSendsTheStationAtOnceThenEachEvent)
{
    ASSERT_TRUE(Start());
    LineSocket watcher = Connect();
    LineSocket logWatcher = Connect();
    const json answer = Ask(watcher, R"({"request":"watch","id":7})");
    EXPECT_EQ(answer["answer"], "watch");
    EXPECT_EQ(answer["id"], 7);
    EXPECT_EQ(answer["outcome"], "done");
    EXPECT_EQ(answer["unit"], "RX");
    EXPECT_EQ(answer["port"], 3);
    const json first = ReadJson(watcher);
    control::Event now = MakeEvent(control::EventKind::State, "");
    now.station = station.Now();
    EXPECT_EQ(WithoutTime(first), WithoutTime(control::ToJson(now)));
    ASSERT_TRUE(first["time"].is_string());
    EXPECT_NE(control::ParseServerLine(first.dump(), nullptr), std::nullopt);
    EXPECT_EQ(Ask(logWatcher, R"({"request":"watch","log":true})")["answer"], "watch");
    EXPECT_EQ(ReadJson(logWatcher)["event"], "state");
    ASSERT_TRUE(station.WaitUntil([&] { return station.Watchers() == 2; }));

    LineSocket keyer = Connect();
    EXPECT_EQ(Ask(keyer, R"({"request":"key"})")["unit"], "TX");
    const json keyed = ReadJson(watcher);
    EXPECT_EQ(keyed["event"], "state");
    EXPECT_EQ(keyed["unit"], "TX");
    EXPECT_EQ(keyed["keyed"]["by"], OwnClientName());
    EXPECT_EQ(keyed["keyed"]["protocol"], "control");
    EXPECT_EQ(ReadJson(logWatcher)["unit"], "TX");

    control::Event failSafe = MakeEvent(control::EventKind::FailSafe, control::UtcText(1000));
    failSafe.reason = "TX time-out";
    failSafe.outcome = "unit RX";
    control::Event lost = MakeEvent(control::EventKind::Lost, control::UtcText(2000));
    lost.port = 3;
    control::Event logLine = MakeEvent(control::EventKind::Log, control::UtcText(3000));
    logLine.level = "info";
    logLine.line = "a line of the log";
    control::Event found = MakeEvent(control::EventKind::Found, control::UtcText(4000));
    found.port = 4;
    for (const control::Event& event : {failSafe, lost, logLine, found})
        station.Emit(event);
    for (const control::Event& event : {failSafe, lost, found})
        EXPECT_EQ(ReadJson(watcher), control::ToJson(event));
    for (const control::Event& event : {failSafe, lost, logLine, found})
        EXPECT_EQ(ReadJson(logWatcher), control::ToJson(event));

    // A watch ends with its connection.
    watcher.Close();
    EXPECT_TRUE(station.WaitUntil([&] { return station.Watchers() == 1; }));
}

// A goodbye is answered, and then the server closes the connection: an
// orderly end, and nothing sent after the goodbye is taken.
TEST_F(ControlServerTest, GoodbyeIsAnsweredThenTheConnectionEndsInOrder)
{
    ASSERT_TRUE(Start());
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, R"({"request":"watch"})")["answer"], "watch");
    EXPECT_EQ(ReadJson(socket)["event"], "state");
    ASSERT_TRUE(socket.Send(R"({"request":"goodbye","id":9})" "\n" R"({"request":"key"})" "\n"));
    const json answer = ReadJson(socket);
    EXPECT_EQ(answer["answer"], "goodbye");
    EXPECT_EQ(answer["id"], 9);
    EXPECT_EQ(answer["outcome"], "done");
    EXPECT_EQ(socket.ReadUntilClosed(), "");
    ASSERT_TRUE(WaitForGone(1));
    const std::vector<RecordingControl::Gone> left = station.Left();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].orderly);
    EXPECT_EQ(left[0].client.address, OwnClientName());
    EXPECT_TRUE(station.Commands().empty());
    EXPECT_EQ(station.Watchers(), 0u);
}

// A connection that ends without its goodbye, however it ends, is an
// abrupt end for the station, told once.
TEST_F(ControlServerTest, AnEndWithoutGoodbyeIsAbrupt)
{
    ASSERT_TRUE(Start());
    enum class End { Close, CloseWithAnswersUnread, ShutdownSending };
    const std::pair<const char*, End> cases[] = {
        {"closed", End::Close},
        {"closed with answers unread", End::CloseWithAnswersUnread},
        {"shut down for sending", End::ShutdownSending},
    };
    std::size_t ended = 0;
    for (const auto& [name, how] : cases) {
        SCOPED_TRACE(name);
        LineSocket socket = Connect();
        EXPECT_EQ(Ask(socket, R"({"request":"key"})")["answer"], "key");
        switch (how) {
        case End::Close:
            socket.Close();
            break;
        case End::CloseWithAnswersUnread:
            ASSERT_TRUE(socket.Send(R"({"request":"state"})" "\n"));
            ASSERT_TRUE(station.WaitUntil([&] { return station.Commands().back().answer.request ==
                                                           control::RequestKind::State; }));
            socket.Close();
            break;
        case End::ShutdownSending:
            socket.ShutdownSending();
            EXPECT_EQ(socket.ReadUntilClosed(), "");
            break;
        }
        ASSERT_TRUE(WaitForGone(++ended));
        EXPECT_FALSE(station.Left().back().orderly);
    }
    EXPECT_TRUE(station.WaitUntil([&] { return Connections() == 0; }));
    EXPECT_EQ(station.Left().size(), ended);
}

// A line that is no request, or one too long, ends the connection
// unanswered, with a line in the log; the station hears of an abrupt end.
// A line of the longest length is still taken.
TEST_F(ControlServerTest, ALineThatIsNoRequestEndsTheConnection)
{
    ASSERT_TRUE(Start());
    const std::string longest = [] {
        std::string line = R"({"request":"state","pad":")";
        line += std::string(control::kMaxLine - line.size() - 2, 'x');
        return line + "\"}";
    }();
    ASSERT_EQ(longest.size(), control::kMaxLine);
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"not JSON", "hello\n", "control: a line that is no request; connection closed (not JSON)"},
        {"not an object", "[1,2]\n", "control: a line that is no request; connection closed (not a JSON object)"},
        {"no request", R"({"id":1})" "\n", "control: a line that is no request; connection closed (no \"request\")"},
        {"an unknown request", R"({"request":"jump"})" "\n",
         "control: a line that is no request; connection closed (unknown request)"},
        {"a line too long", "{" + longest + "}\n", "control: request line over 16384 bytes"},
        {"too long with no line end yet", longest + " ", "control: request line over 16384 bytes"},
    };
    std::size_t ended = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        server::ServerRefusalLog().Forget();
        LineSocket socket = Connect();
        ASSERT_TRUE(socket.Send(each.bytes));
        EXPECT_EQ(socket.ReadUntilClosed(), "");
        ASSERT_TRUE(WaitForGone(++ended));
        EXPECT_FALSE(station.Left().back().orderly);
        EXPECT_TRUE(log.Contains("refused " + OwnClientName() + " " + each.logged)) << log.All();
    }
    EXPECT_TRUE(station.Commands().empty());

    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, longest)["answer"], "state");
}

// A watcher that reads nothing is let go once kOutputLimit is queued for
// it, and what is queued never passes that; a watcher that reads gets
// every event meanwhile.
TEST_F(ControlServerTest, AWatcherThatDoesNotReadIsLetGoWithItsQueueBounded)
{
    ASSERT_TRUE(Start());
    LineSocket stalled = Connect(4096);
    EXPECT_EQ(Ask(stalled, R"({"request":"watch","log":true})")["answer"], "watch");
    LineSocket reader = Connect();
    EXPECT_EQ(Ask(reader, R"({"request":"watch","log":true})")["answer"], "watch");
    EXPECT_EQ(ReadJson(reader)["event"], "state");
    ASSERT_TRUE(station.WaitUntil([&] { return station.Watchers() == 2; }));

    // Of about 1 KiB, many times what the socket and the queue hold, in
    // rounds that the reading watcher keeps up with.
    constexpr int kEvents = 4000;
    constexpr int kRound = 50;
    std::atomic<int> read{0};
    std::thread reading([&reader, &read] {
        while (read < kEvents && reader.ReadLine())
            ++read;
    });
    control::Event event = MakeEvent(control::EventKind::Log, control::UtcText(0));
    event.level = "info";
    event.line = std::string(1000, 'x');
    std::size_t mostQueued = 0;
    for (int sent = 0; sent < kEvents;) {
        for (int i = 0; i < kRound; ++i, ++sent)
            station.Emit(event);
        mostQueued = std::max(mostQueued, OnLoop([this] { return server->MostQueued(); }));
        const auto deadline = Clock::now() + servertest::kPatience;
        while (read < sent && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(read, sent);
    }
    reading.join();
    EXPECT_LE(mostQueued, server::ControlSession::kOutputLimit);
    ASSERT_TRUE(WaitForGone(1));
    EXPECT_FALSE(station.Left()[0].orderly);
    EXPECT_TRUE(log.Contains("control client " + OwnClientName() + " (client " +
                             std::to_string(station.Left()[0].client.id) +
                             ") fell 256 KiB behind in reading; connection closed"))
        << log.All();
    EXPECT_EQ(station.Watchers(), 1u);
}

// A client with output queued that takes none of it for the write stall
// is let go, though far less than the limit waits for it.
TEST_F(ControlServerTest, AClientThatTakesNothingIsLetGoAfterTheWriteStall)
{
    writeStall = 300ms;
    ASSERT_TRUE(Start());
    LineSocket stalled = Connect(4096);
    EXPECT_EQ(Ask(stalled, R"({"request":"watch","log":true})")["answer"], "watch");
    EXPECT_EQ(ReadJson(stalled)["event"], "state");
    ASSERT_TRUE(station.WaitUntil([&] { return station.Watchers() == 1; }));
    control::Event event = MakeEvent(control::EventKind::Log, control::UtcText(0));
    event.line = std::string(1000, 'y');
    // Until the socket takes no more: what the server holds stays as it
    // is from one turn of its loop to the next (a write that went through
    // has its completion in the loop before the next turn is asked).
    const auto queued = [this] { return OnLoop([this] { return server->MostQueued(); }); };
    for (;;) {
        for (int i = 0; i < 20; ++i)
            station.Emit(event);
        const std::size_t first = queued();
        if (first > 0 && queued() == first)
            break;
    }
    EXPECT_LT(queued(), server::ControlSession::kOutputLimit / 2);
    ASSERT_TRUE(WaitForGone(1));
    EXPECT_FALSE(station.Left()[0].orderly);
    EXPECT_TRUE(log.Contains("control client " + OwnClientName() + " (client " +
                             std::to_string(station.Left()[0].client.id) +
                             ") took nothing for 300 ms; connection closed"))
        << log.All();
}

// Beyond kMaxConnections a newcomer is closed at once, logged; once one
// has gone there is room again.
TEST_F(ControlServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce)
{
    ASSERT_TRUE(Start());
    std::vector<LineSocket> open;
    for (std::size_t i = 0; i < server::ControlServer::kMaxConnections; ++i) {
        open.push_back(Connect());
        EXPECT_EQ(Ask(open.back(), R"({"request":"state"})")["answer"], "state") << i;
    }
    LineSocket refused = Connect();
    refused.Send(R"({"request":"state"})" "\n");
    EXPECT_EQ(refused.ReadUntilClosed(), "");
    EXPECT_TRUE(log.Contains("refused " + OwnClientName() + " control: 16 control connections already; "
                             "connection closed"))
        << log.All();
    EXPECT_EQ(station.Commands().size(), server::ControlServer::kMaxConnections);

    open.front().Close();
    ASSERT_TRUE(station.WaitUntil([&] { return Connections() < server::ControlServer::kMaxConnections; }));
    LineSocket newcomer = Connect();
    EXPECT_EQ(Ask(newcomer, R"({"request":"state"})")["answer"], "state");
}

// Close ends every connection, orderly, and removes the socket's file.
TEST_F(ControlServerTest, CloseEndsEveryConnectionAndRemovesTheSocket)
{
    ASSERT_TRUE(Start());
    EXPECT_EQ(ModeOf(path), 0600u);
    LineSocket first = Connect();
    LineSocket second = Connect();
    EXPECT_EQ(Ask(first, R"({"request":"watch"})")["answer"], "watch");
    EXPECT_EQ(Ask(second, R"({"request":"state"})")["answer"], "state");
    OnLoop([this] { server->Close(); });
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(first.ReadUntilClosed().has_value());
    EXPECT_TRUE(second.ReadUntilClosed().has_value());
    ASSERT_TRUE(WaitForGone(2));
    for (const RecordingControl::Gone& gone : station.Left())
        EXPECT_TRUE(gone.orderly);
    EXPECT_EQ(station.Watchers(), 0u);
}

// A socket file at the path that is no longer the one bound here (removed
// and made anew by someone else) is left where it is.
TEST_F(ControlServerTest, CloseLeavesASocketFileThatIsNotItsOwn)
{
    ASSERT_TRUE(Start());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_TRUE(MakeStaleSocket(path));
    OnLoop([this] { server->Close(); });
    EXPECT_TRUE(Exists(path));
}

// A socket left by a killed server (nothing accepts on it) is replaced.
TEST_F(ControlServerTest, AStaleSocketIsReplaced)
{
    ASSERT_EQ(::mkdir((runtime + "/zorvane").c_str(), 0700), 0);
    ASSERT_TRUE(MakeStaleSocket(path));
    bool replaced = false;
    std::string error;
    ASSERT_TRUE(Start(&error, &replaced)) << error;
    EXPECT_TRUE(replaced);
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, R"({"request":"state"})")["answer"], "state");
}

// A second server on the path of one that answers is refused, naming the
// first one's process, and leaves the first serving.
TEST_F(ControlServerTest, ASecondServerIsRefusedNamingTheFirstOnesProcess)
{
    ASSERT_TRUE(Start());
    asio::io_context otherLoop;
    RecordingControl otherStation(otherLoop);
    server::ControlServer second(otherLoop, otherStation);
    std::string error;
    bool replaced = true;
    EXPECT_FALSE(second.Listen(path, &error, &replaced));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(error, "another server listens on " + path + " (pid " + std::to_string(::getpid()) + ", " +
                         OwnClientName().substr(0, OwnClientName().find('[')) + ")");
    EXPECT_EQ(second.Path(), "");
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, R"({"request":"state"})")["answer"], "state");
    EXPECT_TRUE(otherStation.Commands().empty());
}

// What else may be at the socket's path or its directory's: each is
// refused and left as it was.
TEST_F(ControlServerTest, WhatIsNoSocketOrNoPrivateDirectoryIsRefusedAndLeftAlone)
{
    const std::string directory = runtime + "/zorvane";
    struct Case {
        const char* name;
        std::function<bool()> make;
        std::string error;
        std::function<bool()> unchanged;
    };
    const Case cases[] = {
        {"a file at the socket's path",
         [&] { return ::mkdir(directory.c_str(), 0700) == 0 && ::close(::creat(path.c_str(), 0600)) == 0; },
         path + " exists and is no socket; it is left alone", [&] { return (ModeOf(path) & 0777) == 0600; }},
        {"a directory open to others", [&] { return ::mkdir(directory.c_str(), 0700) == 0 && ::chmod(directory.c_str(), 0755) == 0; },
         directory + " is open to group or others (mode 0755)", [&] { return ModeOf(directory) == 0755; }},
        {"a directory open to its group", [&] { return ::mkdir(directory.c_str(), 0700) == 0 && ::chmod(directory.c_str(), 0750) == 0; },
         directory + " is open to group or others (mode 0750)", [&] { return ModeOf(directory) == 0750; }},
        {"a directory closed to its owner", [&] { return ::mkdir(directory.c_str(), 0700) == 0 && ::chmod(directory.c_str(), 0500) == 0; },
         directory + " is closed to its owner (mode 0500)", [&] { return ModeOf(directory) == 0500; }},
        {"a symbolic link to a private directory",
         [&] { return ::mkdir((runtime + "/elsewhere").c_str(), 0700) == 0 && ::symlink("elsewhere", directory.c_str()) == 0; },
         directory + " is a symbolic link or no directory", [&] { return !Exists(runtime + "/elsewhere/zorvaned.socket"); }},
        {"a file at the directory's place", [&] { return ::close(::creat(directory.c_str(), 0600)) == 0; },
         directory + " is a symbolic link or no directory", [&] { return (ModeOf(directory) & 0777) == 0600; }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(each.make()) << std::strerror(errno);
        server::ControlServer server(io, station);
        std::string error;
        EXPECT_FALSE(server.Listen(path, &error));
        EXPECT_EQ(error, each.error);
        EXPECT_TRUE(each.unchanged());
        ::chmod(directory.c_str(), 0700);
        ::unlink(path.c_str());
        ::unlink(directory.c_str());
        ::rmdir(directory.c_str());
        ::rmdir((runtime + "/elsewhere").c_str());
    }
}

// A directory of another user: only root can make one.
TEST_F(ControlServerTest, ADirectoryOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a directory to another user";
    const std::string directory = runtime + "/zorvane";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(::chown(directory.c_str(), kNobody, kNobody), 0);
    std::string error;
    EXPECT_FALSE(Start(&error));
    EXPECT_EQ(error, directory + " belongs to another user");
    EXPECT_EQ(ModeOf(directory), 0700u);
}

// The directory is made with mode 0700 whatever the umask, and its parent
// must be there.
TEST_F(ControlServerTest, TheDirectoryIsMadeWithMode0700)
{
    const mode_t before = ::umask(0);
    std::string error;
    const bool started = Start(&error);
    ::umask(before);
    ASSERT_TRUE(started) << error;
    EXPECT_EQ(ModeOf(runtime + "/zorvane"), 0700u);

    const testsupport::ScopedVariable missing("XDG_RUNTIME_DIR", home.Root() + "/no-such-runtime");
    server::ControlServer other(io, station);
    EXPECT_FALSE(other.Listen(control::DefaultSocketPath(), &error));
    EXPECT_EQ(error, "cannot create " + home.Root() + "/no-such-runtime/zorvane: No such file or directory");
}

TEST_F(ControlServerTest, APathTooLongForASocketIsRefused)
{
    path = runtime + "/" + std::string(sizeof(sockaddr_un::sun_path), 'p');
    std::string error;
    EXPECT_FALSE(Start(&error));
    EXPECT_EQ(error, path + ": too long for a socket's path (at most 107 bytes)");
}

// A peer of another user never reaches the station, even where the file
// system would let it in. Only root can be another user.
TEST_F(ControlServerTest, APeerOfAnotherUserIsClosedAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can connect as another user";
    ASSERT_TRUE(Start());
    // Open the way to the socket, as a careless set-up might.
    for (const std::string& step : {home.Root(), runtime, runtime + "/zorvane"})
        ASSERT_EQ(::chmod(step.c_str(), 0711), 0) << step;
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on: the parent has other threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(11);
        const char request[] = "{\"request\":\"key\"}\n";
        // The server may have closed already: no SIGPIPE for that.
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0 && errno != EPIPE && errno != ECONNRESET)
            ::_exit(12);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            ::_exit(13); // not closed
        char byte;
        const ssize_t n = ::read(fd, &byte, 1);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot drop privileges, 11: cannot connect, 13: not closed, "
                                         "14: answered";
    EXPECT_TRUE(log.Contains(" control: a process of another user; connection closed (uid 65534)")) << log.All();
    EXPECT_TRUE(station.Commands().empty());
    EXPECT_TRUE(station.Left().empty());
    EXPECT_EQ(Connections(), 0u);
    // This process's own connections are still taken.
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, R"({"request":"state"})")["answer"], "state");
}

} // namespace
