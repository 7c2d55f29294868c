// The control socket's client against a listening socket of the test's
// own, which plays the server byte by byte: lines split across reads and
// run together, a server that closes mid-line or sends too long a line,
// one that does not answer in time, events while a request waits.
#include "control/ControlClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/common/file_descriptor.h"
#include "tests/support/case_name.h"
#include "tests/support/descriptors.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using control::ServerLine;

// Generous: a busy machine is slow, not this slow.
constexpr auto kPatience = 10s;

// Built with the library's own formatter, so the line has the form that the client's parser
// expects. The newline is added here; the client delivers lines without it, which is why the tests
// compare with the text up to size() - 1.
std::string EventLine(control::EventKind kind, int port = 3)
{
    control::Event event;
    event.kind = kind;
    event.time = "2027-01-01T19:20:03.123Z";
    event.port = port;
    event.station.port = port;
    event.reason = "TX time-out";
    return control::EventLine(event) + "\n";
}

// An answer to a key request in which only id, outcome and reason vary. The id decides whether a
// waiting Ask takes it, and the reason serves to stretch the line to a wanted length.
std::string AnswerLine(int id, control::Outcome outcome = control::Outcome::Done, std::string reason = "")
{
    control::Answer answer;
    answer.request = control::RequestKind::Key;
    answer.id = id;
    answer.outcome = outcome;
    answer.unit = control::UnitReport::Tx;
    answer.port = 3;
    // AskDeliversEventsWhileItWaitsAndReturnsItsOwnAnswer expects this reply and the unit Tx back,
    // so change them together.
    answer.reply = {0xFA, 'T', 'T', 0};
    answer.read = 4;
    answer.reason = std::move(reason);
    return control::AnswerLine(answer) + "\n";
}

// The id stays unset: Send then writes a line without an id, while Ask puts in one of its own.
control::Request Key()
{
    control::Request request;
    request.kind = control::RequestKind::Key;
    return request;
}

// Makes a unique temporary directory and removes it, and what is left in
// it, at the end.
class TemporaryDirectory {
public:
    // On failure the path stays empty, which SetUp checks before it makes a socket there.
    TemporaryDirectory()
    {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts like an unset one. mkdtemp writes the final name over the six X
        // in place, hence the writable data() below.
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvane-client-XXXXXX";
        if (::mkdtemp(name.data()))
            m_path = name;
    }
    // rmdir takes only an empty directory, so the files go first. Only names handed out by File
    // are known here; a file made under another name would keep the directory alive. Names that
    // were never created just make unlink fail, which is ignored.
    ~TemporaryDirectory()
    {
        for (const std::string& file : m_files)
            ::unlink(file.c_str());
        if (!m_path.empty())
            ::rmdir(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }
    // Registers the name for removal without creating anything. The result refers into a vector
    // that the next call may move, so callers copy it.
    std::string File(const std::string& name)
    {
        m_files.push_back(m_path + "/" + name);
        return m_files.back();
    }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

// A listening Unix socket at path; invalid when it could not be made.
FileDescriptor Listen(const std::string& path)
{
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since that would leave no room for the
    // terminating zero, which comes from the zeroed address.
    if (!fd || path.size() >= sizeof address.sun_path)
        return {};
    path.copy(address.sun_path, path.size());
    // After a failure here the returned value is an empty descriptor, and fd closes the socket as
    // it goes out of scope.
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), 4) != 0)
        return {};
    return fd;
}

// Writes all of it to a blocking socket (the peer may read later: a Unix
// socket queues what is written on the peer's side at once).
bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error, and so into false, where
        // SIGPIPE would end the test program.
        const ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        // send may take only part of the bytes; the loop goes on with what is left.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// The next line the client sent, without its newline; empty at the
// deadline or when the client closed first. `rest` keeps what came after.
std::string ReadLine(int fd, std::string& rest, Clock::time_point deadline = Clock::now() + kPatience)
{
    for (;;) {
        // Looked at before the clock and the socket, so a line already read is returned without
        // waiting, even past the deadline.
        if (const std::size_t end = rest.find('\n'); end != std::string::npos) {
            std::string line = rest.substr(0, end);
            rest.erase(0, end + 1);
            return line;
        }
        // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would give 0 and take
        // the deadline for passed too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return "";
        pollfd wait{fd, POLLIN, 0};
        // A time-out and an interrupted poll both go round again; the check of the time left ends
        // the loop.
        if (::poll(&wait, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // An unfinished line stays in `rest` when the stream ends, so the caller can still look at
        // it.
        if (got <= 0)
            return "";
        rest.append(buffer, static_cast<std::size_t>(got));
    }
}

// Whether the client closed its end, reading what came before.
bool ClosedByPeer(int fd, std::string& rest, Clock::time_point deadline = Clock::now() + kPatience)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return true;
        // A Unix socket closed with unread bytes in its queue gives its peer ECONNRESET instead of
        // an end of stream. That is a close as well; any other error is not.
        if (got < 0)
            return errno == ECONNRESET;
        rest.append(buffer, static_cast<std::size_t>(got));
    }
}

// Plays both sides of the connection in one process. Tests whose client call does not wait for an
// answer run both sides in one thread, as the kernel queues what each side wrote; tests in which
// Ask or Goodbye must be answered move the server to a second thread and join it before they look
// at what it recorded.
class ControlClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(directory.Path().empty());
        path = directory.File("zorvaned.socket");
        listener = Listen(path);
        ASSERT_TRUE(listener) << path;
    }

    // All three descriptors are closed before the watch is asked, or they would count as leaked
    // themselves.
    void TearDown() override
    {
        client.Close();
        server.Reset();
        listener.Reset();
        EXPECT_EQ(watch.Leaked(), "");
    }

    // Connects the client and takes its connection as `server`.
    void ConnectClient()
    {
        // Connect can return before accept is called, because the kernel completes the connection
        // in the listener's queue. That lets one thread do both; with accept first it would block
        // for good.
        std::string error;
        ASSERT_TRUE(client.Connect(path, &error)) << error;
        server.Reset(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(server);
    }

    // What one ReadAvailable delivers, as the server sent it.
    std::vector<std::string> Read(bool* ok = nullptr, std::string* error = nullptr)
    {
        // The texts come without their newline. `ok` and `error` are optional, and lines delivered
        // before a failure are returned along with it.
        std::vector<std::string> lines;
        const bool read = client.ReadAvailableLines(
            [&lines](const ServerLine& line, std::string_view text) {
                // On two bools != is an exclusive or: exactly one of answer and event must be set.
                EXPECT_TRUE(line.answer.has_value() != line.event.has_value());
                lines.emplace_back(text);
            },
            error);
        if (ok)
            *ok = read;
        return lines;
    }

    // The id of the next request the client sends.
    int RequestId()
    {
        // This buffer is dropped on return, along with anything read behind the first line. Call
        // this only while the client has one request under way.
        std::string rest;
        const std::string line = ReadLine(server.Get(), rest);
        const std::optional<control::Request> request = control::ParseRequest(line, nullptr);
        EXPECT_TRUE(request) << line;
        // An id that is missing or not an integer gives -1, as does a line that is no request. The
        // check must come before get<int>.
        return request && request->id.is_number_integer() ? request->id.get<int>() : -1;
    }

    testsupport::DescriptorWatch watch; // first: sees everything below opened
    TemporaryDirectory directory;
    std::string path;
    FileDescriptor listener;
    FileDescriptor server;
    control::ControlClient client;
};

// The path is made by a function because the temporary directory exists only once the fixture
// does. It is a plain function pointer, so the lambdas in the table cannot capture anything.
struct ConnectCase {
    const char* situation;
    std::string (*where)(TemporaryDirectory&); // the path to connect to
    bool absent;                               // no server runs there
};
TESTSUPPORT_PRINTS_SITUATION(ConnectCase)

class ConnectFailureTest : public ControlClientTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectFailureTest, SaysWhetherAServerRunsThere)
{
    const std::string where = GetParam().where(directory);
    std::string error;
    EXPECT_FALSE(client.Connect(where, &error));
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.Descriptor(), -1);
    // Absence is more than a failed Connect: the path that is too long fails as well, yet says
    // nothing about a server, and must not be reported as absent.
    EXPECT_EQ(client.ServerAbsent(), GetParam().absent) << error;
    EXPECT_FALSE(error.empty());
    // The message has to name the path, except where there is none or where it is too long for an
    // address; the case with 120 letters is beyond this limit.
    if (!where.empty() && where.size() < 100) {
        EXPECT_NE(error.find(where), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailureTest,
    ::testing::Values(
        ConnectCase{"nothing at the path", [](TemporaryDirectory& d) { return d.File("nothing"); }, true},
        ConnectCase{"a folder missing on the way",
                    [](TemporaryDirectory& d) { return d.Path() + "/missing/zorvaned.socket"; }, true},
        ConnectCase{"a stale socket of a server that ended",
                    [](TemporaryDirectory& d) {
                        // A copy, since File returns a reference into its list. Taking the name
                        // from File also has the stale socket file removed at the end.
                        const std::string stale = d.File("stale.socket");
                        Listen(stale); // closed at once; the file stays
                        return stale;
                    },
                    true},
        ConnectCase{"no path at all", [](TemporaryDirectory&) { return std::string(); }, true},
        ConnectCase{"a path longer than a socket's address holds",
                    [](TemporaryDirectory& d) { return d.Path() + "/" + std::string(120, 's'); }, false}),
    testsupport::SituationName{});

// A socket on which a process of another user listens is no server of
// this user's, whatever its path and its file's owner: the client neither
// trusts what it would say nor takes it for a server that is busy.
TEST_F(ControlClientTest, ASocketAnotherUserListensOnIsNoServer)
{
    // The child below changes its user, which takes root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can listen as another user";
    const std::string foreign = directory.File("foreign.socket");
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    foreign.copy(address.sun_path, foreign.size());
    // Bound by this process, so the socket's file belongs to the user running the test. Only the
    // credentials recorded by listen differ, and the refusal must come from those.
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // listen() records the credentials of its caller: a child of another
    // user calls it on the socket it shares with this process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        // Groups first and the user last: once the user is changed, the process may no longer
        // change its groups. _exit leaves without running the test program's exit handlers or
        // flushing its buffers a second time.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(10);
        ::_exit(::listen(fd.Get(), 4) == 0 ? 0 : 11);
    }
    int status = 0;
    // Waiting for the child makes sure that listen has been called before Connect. The socket goes
    // on listening after the child's end, because this process still holds it open.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "10: cannot drop privileges, 11: cannot listen";

    std::string error;
    EXPECT_FALSE(client.Connect(foreign, &error));
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.Descriptor(), -1);
    EXPECT_TRUE(client.ServerAbsent()) << error;
    // The same number as kNobody above; the message must say whose socket it is.
    EXPECT_NE(error.find("uid 65534"), std::string::npos) << error;
    EXPECT_NE(error.find(foreign), std::string::npos) << error;
}

TEST_F(ControlClientTest, ConnectsOnACloseOnExecNonBlockingSocket)
{
    ConnectClient();
    ASSERT_TRUE(client.Connected());
    const int fd = client.Descriptor();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    client.Close();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.Descriptor(), -1);
}

TEST_F(ControlClientTest, SendsEachRequestAsOneLine)
{
    ConnectClient();
    control::Request forced;
    forced.kind = control::RequestKind::ForceRx;
    forced.confirmed = true;
    // Send passes the caller's id on as it is, unlike Ask, which replaces it.
    forced.id = 7;
    std::string error;
    ASSERT_TRUE(client.Send(forced, &error)) << error;
    ASSERT_TRUE(client.Send(Key(), &error)) << error;

    std::string rest;
    // Compared as exact text, so the order of the members counts, and so does leaving out those
    // not set: the second request has neither id nor confirmed.
    EXPECT_EQ(ReadLine(server.Get(), rest), R"({"confirmed":true,"id":7,"request":"force-rx"})");
    EXPECT_EQ(ReadLine(server.Get(), rest), R"({"request":"key"})");
    // Nothing may follow the two lines. The first ReadLine may have fetched both, the second then
    // being served from `rest`.
    EXPECT_EQ(rest, "");
}

// Where the server's writes split a line: the client delivers it once,
// whole, after the last piece.
class SplitLineTest : public ControlClientTest, public ::testing::WithParamInterface<std::vector<std::size_t>> {};

// The parameters are rising offsets into the line. With 10, 20, 30 the server writes bytes 0-9,
// 10-19 and 20-29, then the remainder, and the client reads after each piece.
TEST_P(SplitLineTest, DeliversALineOnlyWhenItsEndHasCome)
{
    ConnectClient();
    const std::string line = EventLine(control::EventKind::Found);
    std::size_t from = 0;
    for (const std::size_t cut : GetParam()) {
        ASSERT_TRUE(WriteAll(server.Get(), std::string_view(line).substr(from, cut - from)));
        bool ok = false;
        // An unfinished line is no failure: the read delivers nothing, still succeeds and returns
        // at once.
        EXPECT_EQ(Read(&ok), std::vector<std::string>{}) << "after " << cut << " bytes";
        EXPECT_TRUE(ok);
        from = cut;
    }
    ASSERT_TRUE(WriteAll(server.Get(), std::string_view(line).substr(from)));
    bool ok = false;
    EXPECT_EQ(Read(&ok), std::vector<std::string>{line.substr(0, line.size() - 1)});
    EXPECT_TRUE(ok);
    EXPECT_FALSE(client.HasPendingLines());
    // A further read delivers nothing, so the line was not kept in the buffer after its delivery.
    EXPECT_EQ(Read(&ok), std::vector<std::string>{});
    EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Cuts, SplitLineTest,
                         ::testing::Values(std::vector<std::size_t>{1}, std::vector<std::size_t>{10, 20, 30},
                                           // All but the newline.
                                           std::vector<std::size_t>{EventLine(control::EventKind::Found).size() - 1}));

TEST_F(ControlClientTest, DeliversSeveralLinesOfOneReadInOrder)
{
    ConnectClient();
    const std::string lost = EventLine(control::EventKind::Lost, 2);
    const std::string answer = AnswerLine(4);
    const std::string found = EventLine(control::EventKind::Found, 5);
    // The fragment at the end has no newline yet. It must be held back without spoiling the three
    // whole lines before it or the connection.
    ASSERT_TRUE(WriteAll(server.Get(), lost + answer + found + "{\"event\""));

    std::vector<ServerLine> lines;
    std::string error;
    EXPECT_TRUE(client.ReadAvailable([&lines](const ServerLine& line) { lines.push_back(line); }, &error)) << error;
    // ASSERT, since the elements are indexed next.
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_TRUE(lines[0].event);
    EXPECT_EQ(lines[0].event->kind, control::EventKind::Lost);
    EXPECT_EQ(lines[0].event->port, 2);
    ASSERT_TRUE(lines[1].answer);
    EXPECT_EQ(lines[1].answer->id, 4);
    ASSERT_TRUE(lines[2].event);
    EXPECT_EQ(lines[2].event->port, 5);
    EXPECT_TRUE(client.Connected());
}

struct EndCase {
    const char* situation;
    std::string tail;  // after one whole line, before the server closes
    std::string error; // what the client says
};
TESTSUPPORT_PRINTS_SITUATION(EndCase)

class ServerEndTest : public ControlClientTest, public ::testing::WithParamInterface<EndCase> {};

// A read can deliver lines and fail in the same call. Callers must handle what they were given
// before they act on the false.
TEST_P(ServerEndTest, DeliversTheWholeLinesThenReportsTheEnd)
{
    ConnectClient();
    const std::string found = EventLine(control::EventKind::Found);
    ASSERT_TRUE(WriteAll(server.Get(), found + GetParam().tail));
    // Closed before the client reads anything: the bytes already written stay readable, followed
    // by the end of the stream.
    server.Reset();

    bool ok = true;
    std::string error;
    EXPECT_EQ(Read(&ok, &error), std::vector<std::string>{found.substr(0, found.size() - 1)});
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, GetParam().error);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.Descriptor(), -1);
    // After the end the client behaves as if never connected: the callback is not called, and the
    // error no longer tells how the connection ended.
    EXPECT_FALSE(client.ReadAvailable([](const ServerLine&) { ADD_FAILURE(); }, &error));
    EXPECT_EQ(error, "not connected");
}

// The second tail lacks its newline, so the end cuts it off. The last two are whole lines, and
// there the client itself ends the connection over their content.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerEndTest,
    ::testing::Values(EndCase{"closed between lines", "", "the server closed the connection"},
                      EndCase{"closed in the middle of a line", R"({"event":"lo)",
                              "the server closed the connection in the middle of a line"},
                      EndCase{"a line that is not JSON", "T 1\n",
                              "the server sent what is not a line of the protocol: not JSON"},
                      EndCase{"a line neither answer nor event", "{\"state\":\"RX\"}\n",
                              "the server sent what is not a line of the protocol: neither an answer nor an event"}),
    testsupport::SituationName{});

// An answer padded out to the given length, newline not counted.
std::string AnswerOfLength(std::size_t length)
{
    // The length without padding. Each 'x' then adds one byte, as JSON does not escape it: were
    // this 100, a length of 16384 would take 16284 of them. The length asked for must not be below
    // it, or the unsigned subtraction wraps round.
    const std::size_t bare = AnswerLine(1).size() - 1;
    return AnswerLine(1, control::Outcome::Done, std::string(length - bare, 'x'));
}

TEST_F(ControlClientTest, TakesALineOfTheLongestLengthAllowed)
{
    ConnectClient();
    const std::string longest = AnswerOfLength(control::kMaxLine);
    // Checks the padding itself: the line plus its newline, so the limit counts the line alone.
    ASSERT_EQ(longest.size(), control::kMaxLine + 1);
    // Nobody reads during this write, so it relies on the socket's buffer holding the whole line;
    // otherwise the blocking send would never return.
    ASSERT_TRUE(WriteAll(server.Get(), longest));
    bool ok = false;
    std::string error;
    const std::vector<std::string> lines = Read(&ok, &error);
    EXPECT_TRUE(ok) << error;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), control::kMaxLine);
}

struct LongLineCase {
    const char* situation;
    bool withNewline;
};
TESTSUPPORT_PRINTS_SITUATION(LongLineCase)

class LongLineTest : public ControlClientTest, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(LongLineTest, EndsTheConnection)
{
    ConnectClient();
    // One byte over the limit. Without its newline that is kMaxLine + 1 bytes with no end in
    // sight, which is enough to know that the line is too long.
    std::string line = AnswerOfLength(control::kMaxLine + 1);
    if (!GetParam().withNewline)
        line.pop_back(); // its end never comes: the client must not wait for it
    ASSERT_TRUE(WriteAll(server.Get(), EventLine(control::EventKind::Lost) + line));
    bool ok = true;
    std::string error;
    // The event sent ahead of the long line is still delivered.
    EXPECT_EQ(Read(&ok, &error).size(), 1u);
    EXPECT_FALSE(ok);
    // The number is kMaxLine written out; it has to follow a change of that constant.
    EXPECT_EQ(error, "the server sent a line longer than 16384 bytes");
    EXPECT_FALSE(client.Connected());
}

INSTANTIATE_TEST_SUITE_P(Cases, LongLineTest,
                         ::testing::Values(LongLineCase{"a whole line one byte too long", true},
                                           LongLineCase{"a line too long before its end came", false}),
                         testsupport::SituationName{});

TEST_F(ControlClientTest, AskDeliversEventsWhileItWaitsAndReturnsItsOwnAnswer)
{
    ConnectClient();
    // Links the two threads: the event callback fulfils it, and the server holds back its answer
    // until then.
    std::promise<void> eventDelivered;
    std::atomic<bool> deliveredBeforeAnswer{false};
    std::thread serverSide([&] {
        const int id = RequestId();
        ASSERT_TRUE(WriteAll(server.Get(), EventLine(control::EventKind::Lost, 3)));
        // The answer only once the event reached the caller: it came
        // while Ask was waiting.
        deliveredBeforeAnswer = eventDelivered.get_future().wait_for(kPatience) == std::future_status::ready;
        // One answer to another request first: it does not end the wait.
        ASSERT_TRUE(WriteAll(server.Get(), AnswerLine(id + 100, control::Outcome::Failed)));
        // Carries the id that Ask chose, which is how the client knows this answer for its own.
        ASSERT_TRUE(WriteAll(server.Get(), AnswerLine(id)));
    });
    std::vector<control::Event> events;
    std::string error;
    const std::optional<control::Answer> answer = client.Ask(Key(), kPatience, &error, [&](const control::Event& e) {
        // A promise can be fulfilled only once; a second set_value would throw.
        if (events.empty())
            eventDelivered.set_value();
        events.push_back(e);
    });
    // Joined before the first ASSERT: leaving the test with the thread still joinable would end
    // the whole program.
    serverSide.join();

    ASSERT_TRUE(answer) << error;
    EXPECT_EQ(answer->outcome, control::Outcome::Done);
    EXPECT_EQ(answer->unit, control::UnitReport::Tx);
    EXPECT_EQ(answer->reply, (std::vector<int>{0xFA, 'T', 'T', 0}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, control::EventKind::Lost);
    EXPECT_TRUE(deliveredBeforeAnswer);
    EXPECT_TRUE(client.Connected());
    // The answer with the other id was used up during the wait and is not kept for a later read.
    EXPECT_FALSE(client.HasPendingLines());
}

TEST_F(ControlClientTest, AskGivesEachRequestAnIdOfItsOwn)
{
    ConnectClient();
    std::vector<int> ids;
    std::thread serverSide([&] {
        for (int i = 0; i < 3; ++i) {
            ids.push_back(RequestId());
            // Answered with the id just read, so client and server go in step and RequestId finds
            // one request at a time.
            ASSERT_TRUE(WriteAll(server.Get(), AnswerLine(ids.back())));
        }
    });
    for (int i = 0; i < 3; ++i) {
        control::Request request = Key();
        request.id = 1; // the caller's id does not reach the server
        std::string error;
        // EXPECT, so that a failure still reaches the join below.
        EXPECT_TRUE(client.Ask(request, kPatience, &error)) << error;
    }
    serverSide.join();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
}

TEST_F(ControlClientTest, LinesAfterTheAnswerWaitForTheNextRead)
{
    ConnectClient();
    std::thread serverSide([&] {
        const int id = RequestId();
        // Sent in one write, so that the event comes in together with the answer and is already in
        // the client when Ask returns.
        ASSERT_TRUE(WriteAll(server.Get(), AnswerLine(id) + EventLine(control::EventKind::Found, 6)));
    });
    std::string error;
    const std::optional<control::Answer> answer = client.Ask(Key(), kPatience, &error);
    serverSide.join();
    ASSERT_TRUE(answer) << error;

    // A caller that waits by polling the descriptor must ask this first: lines already read into
    // the client no longer make the descriptor readable.
    EXPECT_TRUE(client.HasPendingLines());
    std::vector<ServerLine> lines;
    EXPECT_TRUE(client.ReadAvailable([&lines](const ServerLine& line) { lines.push_back(line); }, &error)) << error;
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].event);
    EXPECT_EQ(lines[0].event->port, 6);
    EXPECT_FALSE(client.HasPendingLines());
}

TEST_F(ControlClientTest, AskWhosePatienceRunsOutTakesTheServerForGone)
{
    ConnectClient();
    const auto patience = 300ms;
    const Clock::time_point start = Clock::now();
    std::string error;
    EXPECT_FALSE(client.Ask(Key(), patience, &error));
    const auto waited = Clock::now() - start;

    EXPECT_EQ(error, "the server did not answer within 300 ms");
    // Giving up early would be wrong too, not only waiting too long.
    EXPECT_GE(waited, patience);
    // Unlike NextLine, whose time-out keeps the connection, an Ask without an answer ends it.
    EXPECT_FALSE(client.Connected());
    // The server saw the request, then the connection end.
    std::string rest;
    // What the client wrote before it closed is still in the server's queue and can be read
    // afterwards.
    EXPECT_EQ(ReadLine(server.Get(), rest).find(R"("request":"key")") != std::string::npos, true);
    EXPECT_TRUE(ClosedByPeer(server.Get(), rest));
}

TEST_F(ControlClientTest, AskReportsAServerThatClosesBeforeItsAnswer)
{
    ConnectClient();
    std::thread serverSide([&] {
        RequestId();
        // An event during the wait is delivered even though the request itself then fails.
        ASSERT_TRUE(WriteAll(server.Get(), EventLine(control::EventKind::Lost)));
        server.Reset();
    });
    int events = 0;
    std::string error;
    EXPECT_FALSE(client.Ask(Key(), kPatience, &error, [&events](const control::Event&) { ++events; }));
    serverSide.join();
    EXPECT_EQ(error, "the server closed the connection");
    EXPECT_EQ(events, 1);
    EXPECT_FALSE(client.Connected());
}

TEST_F(ControlClientTest, AnInterruptEndsTheWaitAndKeepsTheConnection)
{
    ConnectClient();
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    FileDescriptor readEnd(pipe[0]), writeEnd(pipe[1]);
    client.SetInterruptDescriptor(readEnd.Get());
    // Nobody reads this byte, so the descriptor stays readable and interrupts every wait until it
    // is taken off. That is why the NextLine below is interrupted as well.
    ASSERT_EQ(::write(writeEnd.Get(), "x", 1), 1);

    std::string error;
    EXPECT_FALSE(client.Ask(Key(), kPatience, &error));
    EXPECT_EQ(error, "interrupted");
    EXPECT_TRUE(client.Connected());
    EXPECT_FALSE(client.NextLine(kPatience, &error));
    EXPECT_EQ(error, "interrupted");
    EXPECT_TRUE(client.Connected());

    // Once the descriptor is off, the answer that came is still taken.
    client.SetInterruptDescriptor(-1);
    // The interrupted Ask had already sent its request. Its answer can still come later, and is
    // then a line like any other, to be matched by its id.
    const int id = RequestId();
    ASSERT_TRUE(WriteAll(server.Get(), AnswerLine(id)));
    const std::optional<ServerLine> line = client.NextLine(kPatience, &error);
    ASSERT_TRUE(line && line->answer) << error;
    EXPECT_EQ(line->answer->id, id);
}

// At namespace scope because a signal handler is a plain function and cannot capture; atomic
// because the server's thread reads it while the handler counts.
std::atomic<int> g_signals{0};
void CountSignal(int)
{
    ++g_signals;
}

TEST_F(ControlClientTest, ASignalDoesNotEndTheWait)
{
    ConnectClient();
    struct sigaction action{}, previous{};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: poll sees EINTR
    // The former action is kept and put back at the end, so that later tests in this program do
    // not inherit the handler.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    g_signals = 0;
    // The signals must hit the thread that waits in Ask; one sent to the process could be taken by
    // the server's thread and interrupt nothing.
    const pthread_t asking = ::pthread_self();
    std::thread serverSide([&] {
        const int id = RequestId();
        for (int sent = 1; sent <= 3; ++sent) {
            ::pthread_kill(asking, SIGUSR1);
            // Waits until each signal has been counted before sending the next. Equal signals do
            // not queue: two sent while one is pending arrive as one, and the count would stay
            // below 3.
            for (const auto deadline = Clock::now() + kPatience; g_signals < sent && Clock::now() < deadline;)
                std::this_thread::yield();
        }
        ASSERT_TRUE(WriteAll(server.Get(), AnswerLine(id)));
    });
    std::string error;
    const std::optional<control::Answer> answer = client.Ask(Key(), kPatience, &error);
    // Joined before the old action is restored, as a signal arriving after that would meet the
    // default action, which ends the program.
    serverSide.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(answer) << error;
    EXPECT_EQ(g_signals, 3);
}

TEST_F(ControlClientTest, NextLineGivesTheLineAsSentAndWaitsOnAfterItsPatience)
{
    ConnectClient();
    std::string error;
    std::string line;
    // A time-out is reported as a failure but leaves the connection usable, and the line sent next
    // is received on it.
    EXPECT_FALSE(client.NextLine(50ms, &error, &line));
    EXPECT_EQ(error, "nothing came from the server within 50 ms");
    EXPECT_TRUE(client.Connected());

    // A member this client does not know is passed on as sent.
    const std::string sent = R"({"event":"found","time":"2027-01-01T19:20:03.123Z","port":4,"later":[1,2]})";
    ASSERT_TRUE(WriteAll(server.Get(), sent + "\n"));
    // The wait has no limit, but the line is already queued by now.
    const std::optional<ServerLine> next = client.NextLine(control::kNoLimit, &error, &line);
    ASSERT_TRUE(next && next->event) << error;
    EXPECT_EQ(next->event->port, 4);
    // Compared byte for byte: the text is what the server sent, not the parsed event written out
    // again, so the unknown member is still in it.
    EXPECT_EQ(line, sent);
}

TEST_F(ControlClientTest, SendGivesUpOnAServerThatStoppedReading)
{
    ConnectClient();
    std::string error;
    int sent = 0;
    // Nobody reads on the server's side, so Send succeeds until the socket is full and then gives
    // up after 100 ms. The count only keeps the loop finite should that never happen.
    while (client.Send(Key(), &error, 100ms) && sent < 1000000)
        ++sent;
    EXPECT_GT(sent, 0);
    EXPECT_EQ(error, "the server takes no requests: its socket stayed full for 100 ms");
    EXPECT_FALSE(client.Connected());
}

TEST_F(ControlClientTest, SendToAServerThatHasGoneFailsWithoutASignal)
{
    ConnectClient();
    // On a Unix socket the first write after the peer's close already fails, so one Send is enough
    // to see it.
    server.Reset();
    std::string error;
    // SIGPIPE at its default would end this test program here.
    EXPECT_FALSE(client.Send(Key(), &error));
    EXPECT_EQ(error, "the server has gone: Broken pipe");
    EXPECT_FALSE(client.Connected());
    // The failed Send has closed the client, so the second reports that and no longer the broken
    // pipe.
    EXPECT_FALSE(client.Send(Key(), &error));
    EXPECT_EQ(error, "not connected");
}

TEST_F(ControlClientTest, GoodbyeWaitsForTheServersAnswer)
{
    ConnectClient();
    // Written by the server's thread and read here only after the join.
    std::string request;
    std::thread serverSide([&] {
        std::string rest;
        request = ReadLine(server.Get(), rest);
        const std::optional<control::Request> parsed = control::ParseRequest(request, nullptr);
        ASSERT_TRUE(parsed);
        control::Answer answer;
        answer.request = control::RequestKind::Goodbye;
        // Returned just as it came, so that the client can match the answer to its goodbye.
        answer.id = parsed->id;
        ASSERT_TRUE(WriteAll(server.Get(), control::AnswerLine(answer) + "\n"));
        server.Reset();
    });
    std::string error;
    EXPECT_TRUE(client.Goodbye(kPatience, &error)) << error;
    serverSide.join();
    EXPECT_NE(request.find(R"("request":"goodbye")"), std::string::npos) << request;
    EXPECT_FALSE(client.Connected());
}

TEST_F(ControlClientTest, GoodbyeWithoutAnAnswerFails)
{
    ConnectClient();
    std::string error;
    // Fails for want of an answer, but the connection is closed all the same; there is nothing
    // left to clean up after a false.
    EXPECT_FALSE(client.Goodbye(100ms, &error));
    EXPECT_EQ(error, "the server did not answer within 100 ms");
    EXPECT_FALSE(client.Connected());
}

TEST_F(ControlClientTest, AnOrderlyCloseSaysGoodbyeAndEndsTheConnection)
{
    ConnectClient();
    // Only sends the goodbye and does not wait for an answer: there is no second thread here that
    // could give one.
    client.Close(true);
    EXPECT_FALSE(client.Connected());
    std::string rest;
    EXPECT_TRUE(ClosedByPeer(server.Get(), rest));
    // The id is 1 because this is the first request to which the client gives an id itself.
    EXPECT_EQ(rest, "{\"id\":1,\"request\":\"goodbye\"}\n");
}

TEST_F(ControlClientTest, AnAbruptCloseSendsNothing)
{
    ConnectClient();
    client.Close();
    std::string rest;
    EXPECT_TRUE(ClosedByPeer(server.Get(), rest));
    // Without the argument the connection just ends, with no goodbye on the wire.
    EXPECT_EQ(rest, "");
}

TEST_F(ControlClientTest, ACallbackMayCloseTheClient)
{
    ConnectClient();
    // Both lines are there before the read, so the second is waiting when the callback closes the
    // client.
    ASSERT_TRUE(WriteAll(server.Get(), EventLine(control::EventKind::Lost) + EventLine(control::EventKind::Found)));
    int calls = 0;
    std::string error;
    // A close from within the callback is the caller's own wish and no failure, so the read
    // returns true. The second line is dropped: the client has to look at its connection again
    // after each callback.
    EXPECT_TRUE(client.ReadAvailable(
        [&](const ServerLine&) {
            ++calls;
            client.Close();
        },
        &error));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(client.Connected());
}

TEST_F(ControlClientTest, ConnectingAgainClosesTheConnectionBefore)
{
    ConnectClient();
    // Takes the first connection out of `server`, whose Reset in ConnectClient would otherwise
    // close it and leave nothing on which to watch the client's side end.
    const FileDescriptor first(server.Release());
    ConnectClient();
    std::string rest;
    EXPECT_TRUE(ClosedByPeer(first.Get(), rest));
    EXPECT_TRUE(client.Connected());
}

} // namespace
