// The rigctld front end over real sockets on 127.0.0.1, with a table
// station behind it: requests in one write answered in order and one at a
// time, what the session answers by itself, the line limit, how a
// connection ends and what the station hears of it, a client that does not
// read, a station that does not answer. What the front ends do alike
// (admission, listening, Close) is in the net tests, for both.
#include "server/rigctl/RigctlServer.h"
#include "server/rigctl/RigctlSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/rigctl/Rigctl.h"
#include "tests/server/support/line_socket.h"
#include "tests/server/rigctl/rigctl_server_fixture.h"
#include "tests/support/case_name.h"

namespace {

namespace asio = boost::asio;
using server::rigctl::ParseRequest;
using servertest::CapturedLog;
using servertest::kPatience;
using servertest::LineSocket;
using servertest::RunningServer;
using servertest::FakeStation;
using Clock = std::chrono::steady_clock;

std::string Answers(LineSocket& client, const std::vector<std::string>& lines)
{
    std::string answers;
    for (const std::string& line : lines) {
        const std::optional<std::string> answer = client.ReadAnswer(ParseRequest(line));
        if (!answer)
            return answers + "<no answer to " + line + ">";
        answers += *answer;
    }
    return answers;
}

TEST(RigctlServer, AnswersRequestsSentTogetherInOrderOneAtATime)
{
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    // Answers come late, so that a second request would reach the station
    // while the first waits, if the session let it.
    server.Station().SetTiming(FakeStation::Timing::Later, std::chrono::milliseconds(20));
    std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(client);

    const std::vector<std::string> lines = {"f", "t", "T 3", "t", "\\get_vfo_info VFOA", "+t", ";m", "T 0"};
    std::string sent;
    for (const std::string& line : lines)
        sent += line + "\n";
    ASSERT_TRUE(client->Send(sent));
    EXPECT_EQ(Answers(*client, lines), "145000000\n"
                                      "0\n"
                                      "RPRT 0\n"
                                      "3\n"
                                      "145000000\nFM\n15000\n0\n0\n"
                                      "get_ptt:\nPTT: 3\nRPRT 0\n"
                                      "get_mode:;Mode: FM;Passband: 15000;RPRT 0\n"
                                      "RPRT 0\n");
    EXPECT_EQ(server.Station().MostAtOnce(), 1);
    EXPECT_EQ(server.Station().RequestNames(),
              (std::vector<std::string>{"get_freq", "get_ptt", "set_ptt 3", "get_ptt", "get_vfo_info VFOA", "get_ptt",
                                        "get_mode", "set_ptt 0"}));
}

struct SessionCase {
    const char* situation;
    std::string sent;
    std::string answer;
    std::vector<std::string> reachedStation;
};
TESTSUPPORT_PRINTS_SITUATION(SessionCase)

class RigctlSessionAnswers : public testing::TestWithParam<SessionCase> {};

// Each is followed by a "t" whose answer must come next: nothing else was
// written in between.
TEST_P(RigctlSessionAnswers, WithoutTheStationWhereItShould)
{
    const SessionCase& c = GetParam();
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(c.sent + "t\n"));
    const std::string expected = c.answer + "0\n";
    std::string answer;
    while (answer.size() < expected.size()) {
        const std::optional<std::string> line = client->ReadLine();
        ASSERT_TRUE(line) << "after " << answer;
        answer += *line;
    }
    EXPECT_EQ(answer, expected);
    std::vector<std::string> reached = c.reachedStation;
    reached.push_back("get_ptt");
    EXPECT_EQ(server.Station().RequestNames(), reached);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RigctlSessionAnswers,
    testing::Values(SessionCase{"unknown letter", "y\n", "RPRT -11\n", {}},
                    SessionCase{"unknown long name", "\\get_nothing\n", "RPRT -11\n", {}},
                    SessionCase{"unknown in extended form", "+\\get_nothing\n", "RPRT -11\n", {}},
                    SessionCase{"binary garbage", std::string("\x01\xff\x7f T", 5) + "\n", "RPRT -11\n", {}},
                    SessionCase{"missing argument", "T\n", "RPRT -1\n", {}},
                    SessionCase{"one argument too many", "T 1 VFOA\n", "RPRT -1\n", {}},
                    SessionCase{"missing argument in extended form", "+\\get_vfo_info\n",
                                "get_vfo_info:\nRPRT -1\n", {}},
                    SessionCase{"empty, blank and comment lines", "\n\r\n  \t \n# T 1\n", "", {}},
                    SessionCase{"carriage returns before line ends", "T 0\r\n", "RPRT 0\n", {"set_ptt 0"}},
                    SessionCase{"refused by the station", "T 7\n", "RPRT -1\n", {"set_ptt 7"}}),
    testsupport::SituationName{});

struct LengthCase {
    const char* situation;
    std::size_t length; // of the line without its line end
    std::string lineEnd;
    bool answered;
};
TESTSUPPORT_PRINTS_SITUATION(LengthCase)

class RigctlLineLimit : public testing::TestWithParam<LengthCase> {};

TEST_P(RigctlLineLimit, EndsTheConnectionOnALineTooLong)
{
    const LengthCase& c = GetParam();
    CapturedLog log;
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(client);
    // An unknown long name, answered by the session: only the length counts.
    ASSERT_TRUE(client->Send("\\" + std::string(c.length - 1, 'x') + c.lineEnd));
    if (c.answered) {
        EXPECT_EQ(client->ReadLine(), std::optional<std::string>("RPRT -11\n"));
        ASSERT_TRUE(client->Send("q\n"));
    }
    EXPECT_EQ(client->ReadUntilClosed(), std::optional<std::string>(c.answered ? "RPRT 0\n" : ""));
    ASSERT_TRUE(server.Station().WaitGone(1, kPatience));
    EXPECT_EQ(server.Station().GoneClients().at(0).orderly, c.answered);
    EXPECT_EQ(log.Has(" rigctl: request line over 1024 bytes; connection closed"), !c.answered);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RigctlLineLimit,
    testing::Values(LengthCase{"1024 bytes", server::RigctlSession::kMaxLineBytes, "\n", true},
                    LengthCase{"1024 bytes and a carriage return", server::RigctlSession::kMaxLineBytes, "\r\n", true},
                    LengthCase{"1025 bytes", server::RigctlSession::kMaxLineBytes + 1, "\n", false},
                    LengthCase{"1025 bytes and a carriage return", server::RigctlSession::kMaxLineBytes + 1, "\r\n",
                               false},
                    LengthCase{"long line without its end yet", 5000, "", false}),
    testsupport::SituationName{});

enum class Leaving { AsSent, Close, Reset, ShutdownSending };

struct EndingCase {
    const char* situation;
    std::string sent;
    Leaving leaving;
    std::string answers;
    bool orderly;
};
TESTSUPPORT_PRINTS_SITUATION(EndingCase)

class RigctlConnectionEnd : public testing::TestWithParam<EndingCase> {};

TEST_P(RigctlConnectionEnd, TellsTheStationHowItEnded)
{
    const EndingCase& c = GetParam();
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(c.sent));
    switch (c.leaving) {
    case Leaving::AsSent:
        EXPECT_EQ(client->ReadUntilClosed(), std::optional<std::string>(c.answers));
        break;
    case Leaving::ShutdownSending:
        client->ShutdownSending();
        EXPECT_EQ(client->ReadUntilClosed(), std::optional<std::string>(c.answers));
        break;
    case Leaving::Close:
    case Leaving::Reset:
        // The answer first, so that the station has seen the request.
        EXPECT_EQ(client->ReadLine(), std::optional<std::string>(c.answers));
        c.leaving == Leaving::Close ? client->Close() : client->Reset();
        break;
    }
    ASSERT_TRUE(server.Station().WaitGone(1, kPatience));
    const std::vector<FakeStation::Gone> gone = server.Station().GoneClients();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].orderly, c.orderly);
    // Nothing after a q runs: the PTT stays as it was.
    EXPECT_EQ(server.Station().Get().ptt, "0");
    EXPECT_EQ(server.OnServerThread([](server::RigctlServer& s) { return s.SessionCount(); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RigctlConnectionEnd,
    testing::Values(EndingCase{"q", "q\n", Leaving::AsSent, "RPRT 0\n", true},
                    EndingCase{"capital Q", "Q\n", Leaving::AsSent, "RPRT 0\n", true},
                    EndingCase{"extended q", "+q\n", Leaving::AsSent, "RPRT 0\n", true},
                    EndingCase{"q with words behind it", "q now\n", Leaving::AsSent, "RPRT 0\n", true},
                    EndingCase{"requests after q are not run", "t\nq\nT 1\n", Leaving::AsSent, "0\nRPRT 0\n", true},
                    EndingCase{"closed without q", "t\n", Leaving::Close, "0\n", false},
                    EndingCase{"reset", "t\n", Leaving::Reset, "0\n", false},
                    EndingCase{"last line without its line end", "t", Leaving::ShutdownSending, "0\n", false},
                    EndingCase{"last line q without its line end", "q", Leaving::ShutdownSending, "RPRT 0\n",
                               true}),
    testsupport::SituationName{});

// What a web page's fetch('http://127.0.0.1:4532/', {method: 'POST', mode:
// 'no-cors', body: 'T 1\nq\n'}) sends, as a browser writes it.
const std::string kBrowserPost = "POST / HTTP/1.1\r\n"
                                  "Host: 127.0.0.1:4532\r\n"
                                  "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
                                  "Accept: */*\r\n"
                                  "Content-Type: text/plain;charset=UTF-8\r\n"
                                  "Content-Length: 6\r\n"
                                  "Origin: https://example.org\r\n"
                                  "Connection: keep-alive\r\n"
                                  "\r\n"
                                  "T 1\nq\n";

struct HttpCase {
    const char* situation;
    std::vector<std::string> writes; // each sent on its own; a later one may find the connection closed
};
TESTSUPPORT_PRINTS_SITUATION(HttpCase)

class RigctlHttpRequest : public testing::TestWithParam<HttpCase> {};

TEST_P(RigctlHttpRequest, EndsTheConnectionUnansweredWithOneLogLine)
{
    const HttpCase& c = GetParam();
    CapturedLog log;
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(client);
    const int port = client->LocalPort();
    for (const std::string& bytes : c.writes)
        client->Send(bytes); // the server may have closed already: not a failure
    EXPECT_EQ(client->ReadUntilClosed(), std::optional<std::string>(""));
    ASSERT_TRUE(server.Station().WaitGone(1, kPatience));
    EXPECT_FALSE(server.Station().GoneClients().at(0).orderly);
    EXPECT_TRUE(server.Station().Requests().empty());
    EXPECT_EQ(server.Station().Get().ptt, "0");
    const std::string refusal = "refused 127.0.0.1:" + std::to_string(port) + " rigctl: an HTTP request, not the rigctld protocol";
    int refusals = 0;
    for (const std::string& line : log.Lines())
        refusals += line.find(refusal) != std::string::npos;
    EXPECT_EQ(refusals, 1) << testing::PrintToString(log.Lines());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RigctlHttpRequest,
    testing::Values(HttpCase{"a page posting T 1 in one write", {kBrowserPost}},
                    HttpCase{"the request line alone, the rest later", {"POST / HTTP/1.1\r\n", kBrowserPost.substr(17)}},
                    HttpCase{"a get with a query", {"GET /?T%201 HTTP/1.0\r\n\r\n"}},
                    HttpCase{"after blank lines", {"\r\n\nPUT /x HTTP/1.1\r\nT 1\n"}},
                    HttpCase{"line ends without carriage returns", {"POST / HTTP/1.1\nHost: x\n\nT 1\nq\n"}}),
    testsupport::SituationName{});

// Only a first line is taken as HTTP; later the same words are a command
// the table does not know, and a line that only looks like one is too.
TEST(RigctlServer, AnswersHttpLikeLinesAfterTheFirstAsUnknown)
{
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    for (const std::string first : {"t", "POST / HTTP/2", "POST  / HTTP/1.1", "POST / HTTP/1.1 x"}) {
        SCOPED_TRACE(first);
        std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->Send(first + "\nPOST / HTTP/1.1\nq\n"));
        const std::string firstAnswer = first == "t" ? "0\n" : "RPRT -11\n";
        EXPECT_EQ(client->ReadUntilClosed(), std::optional<std::string>(firstAnswer + "RPRT -11\nRPRT 0\n"));
    }
}

// All connected before any is answered, each with its own answers.
TEST(RigctlServer, ServesManyClientsAtOnce)
{
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    constexpr int kClients = 32;
    std::vector<LineSocket> clients;
    for (int i = 0; i < kClients; ++i) {
        std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
        ASSERT_TRUE(client);
        clients.push_back(std::move(*client));
    }
    for (LineSocket& client : clients)
        ASSERT_TRUE(client.Send("t\nq\n"));
    for (LineSocket& client : clients)
        EXPECT_EQ(client.ReadUntilClosed(), std::optional<std::string>("0\nRPRT 0\n"));
    ASSERT_TRUE(server.Station().WaitGone(kClients, kPatience));
    for (const FakeStation::Gone& gone : server.Station().GoneClients())
        EXPECT_TRUE(gone.orderly) << gone.client.Label();
}

TEST(RigctlServer, AClientThatDoesNotReadDelaysNoOther)
{
    // Long enough for the other client's exchange to fit in the stall on
    // a busy machine, short enough not to sit out the program's 10 s.
    server::RigctlSession::Timing timing;
    timing.writeStall = std::chrono::seconds(2);
    RunningServer server({}, timing);
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    // Each answer is the whole \dump_state block (3 KiB); the client
    // reads none of them into its small receive buffer.
    std::optional<LineSocket> stalled = LineSocket::Connect(server.Endpoint(), 4096);
    ASSERT_TRUE(stalled);
    std::string requests;
    for (int i = 0; i < 5000; ++i)
        requests += "\\dump_state\n";
    const std::size_t sent = stalled->SendWithoutWaiting(requests);
    const std::size_t sentRequests = sent / std::string("\\dump_state\n").size();
    ASSERT_GT(sentRequests, 100u);
    ASSERT_TRUE(server.Station().WaitRequests(1, kPatience));

    std::optional<LineSocket> other = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Send("f\nq\n"));
    EXPECT_EQ(other->ReadUntilClosed(), std::optional<std::string>("145000000\nRPRT 0\n"));

    // The stalled client was held back, not answered in full: its session
    // waits on a write the client does not read.
    std::size_t stalledHandled = 0;
    for (const FakeStation::Asked& seen : server.Station().Requests())
        stalledHandled += seen.request.name == "dump_state";
    EXPECT_LT(stalledHandled, sentRequests);

    // Then let go, as a client that went away: "other" left with q first.
    ASSERT_TRUE(server.Station().WaitGone(2, timing.writeStall + kPatience));
    const std::vector<FakeStation::Gone> gone = server.Station().GoneClients();
    EXPECT_FALSE(gone.back().orderly);
}

TEST(RigctlServer, AnswersForAStationThatDoesNotAndDropsItsLateAnswer)
{
    CapturedLog log;
    server::RigctlSession::Timing timing;
    timing.answerDeadline = std::chrono::milliseconds(200);
    RunningServer server({}, timing);
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    server.Station().SetTiming(FakeStation::Timing::Held);
    std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(client);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(client->Send("T 1\n"));
    EXPECT_EQ(client->ReadLine(Clock::now() + timing.answerDeadline + kPatience),
              std::optional<std::string>("RPRT -5\n"));
    // Not before its time (the timer waits at least that long).
    EXPECT_GE(Clock::now() - start, timing.answerDeadline);
    EXPECT_TRUE(log.Has("no answer to \"T 1\" in 200 ms; answered RPRT -5"));

    server.Station().SetTiming(FakeStation::Timing::Inline);
    server::rigctl::Answer late;
    server.Station().ReleaseHeld(late);
    server.OnServerThread([](server::RigctlServer&) {}); // the late answer has been given by now
    ASSERT_TRUE(client->Send("t\n"));
    // The station took the PTT, so t says 1; the late RPRT 0 never arrives.
    EXPECT_EQ(client->ReadLine(), std::optional<std::string>("1\n"));
    ASSERT_TRUE(client->Send("q\n"));
    EXPECT_EQ(client->ReadUntilClosed(), std::optional<std::string>("RPRT 0\n"));
}

// With --verbose each client's coming and going is a line that names it
// by its address.
TEST(RigctlServer, LogsEachClientsComingAndGoingWhenVerbose)
{
    CapturedLog log;
    server::SetVerbose(true);
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    std::optional<LineSocket> one = LineSocket::Connect(server.Endpoint());
    std::optional<LineSocket> two = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    ASSERT_TRUE(one->Send("t\nq\n"));
    ASSERT_TRUE(two->Send("f\nq\n"));
    EXPECT_TRUE(one->ReadUntilClosed());
    EXPECT_TRUE(two->ReadUntilClosed());
    ASSERT_TRUE(server.Station().WaitGone(2, kPatience));
    server::SetVerbose(false);

    for (const int port : {one->LocalPort(), two->LocalPort()}) {
        EXPECT_TRUE(log.Has("rigctl client 127.0.0.1:" + std::to_string(port) + " connected"));
        EXPECT_TRUE(log.Has("rigctl client 127.0.0.1:" + std::to_string(port) + " disconnected"));
    }
}

// With --verbose every request is one line, in the order it came, so that a
// client that repeats itself after a time-out shows in the log; blank lines
// and comments, which get no answer, get no line either.
TEST(RigctlServer, LogsEachRequestOnlyWhenVerbose)
{
    CapturedLog log;
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();

    std::optional<LineSocket> quiet = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(quiet);
    ASSERT_TRUE(quiet->Send("f\nq\n"));
    EXPECT_TRUE(quiet->ReadUntilClosed());
    ASSERT_TRUE(server.Station().WaitGone(1, kPatience));

    server::SetVerbose(true);
    std::optional<LineSocket> client = LineSocket::Connect(server.Endpoint());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send("f\n\n  # a comment\nT 1\nt\nq\n"));
    EXPECT_TRUE(client->ReadUntilClosed());
    ASSERT_TRUE(server.Station().WaitGone(2, kPatience));
    server::SetVerbose(false);

    const std::string quietPrefix = "rigctl client 127.0.0.1:" + std::to_string(quiet->LocalPort()) + ": ";
    const std::string prefix = "rigctl client 127.0.0.1:" + std::to_string(client->LocalPort()) + ": ";
    std::vector<std::string> requests;
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find(quietPrefix), std::string::npos) << line;
        if (line.find(prefix) != std::string::npos)
            requests.push_back(line.substr(line.find(prefix) + prefix.size()));
    }
    EXPECT_EQ(requests, (std::vector<std::string>{"f", "T 1", "t", "q"}));
}

} // namespace
