// zorvane-ctl as a client of zorvaned's control socket, run as the real
// program against a stand-in server: how each outcome the server reports
// maps onto the output and exit codes of the direct way, a server that
// does not answer, --port, --direct and --control, scan and ports while a
// server runs, watch, and the forced RX with its confirmation.
#include "tests/cli/ctl_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/EventText.h"
#include "tests/cli/fake_control_server.h"
#include "tests/support/case_name.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using control::Outcome;
using control::RequestKind;
using control::UnitReport;
using ctltest::FakeControlServer;
using ctltest::kCloseConnection;

// Held as int because replies and expected bytes are vectors of int. In a reply the second place
// repeats the command and the third gives the unit's state: {kLead, T, R, 0} is a unit asked for
// TX that reports RX.
constexpr int kLead = 0xFA, R = 'R', T = 'T', S = 'S';

// Without a port the station is that of a server that knows of no unit. The unit report still
// defaults to Rx then, so only the port tells the two situations apart.
control::Station StationOn(std::optional<int> port, UnitReport unit = UnitReport::Rx)
{
    control::Station station;
    station.port = port;
    station.unit = unit;
    return station;
}

// Builds the answer to a command. The port is 3 whatever station the server was given, and read is
// derived from the reply rather than passed in, so the two agree.
control::Answer MakeAnswer(Outcome outcome, UnitReport unit, std::vector<int> reply = {},
                           std::vector<std::string> messages = {}, std::string reason = "")
{
    control::Answer answer;
    answer.outcome = outcome;
    answer.unit = unit;
    answer.port = 3;
    answer.read = 0;
    // Must run before reply is moved into the answer. Each byte other than zero counts as read:
    // {kLead, T, T, 0} gives 3, while {0, 0, 0, 0} gives 0, which fits the "Bytes read=0" message
    // of the case that uses it.
    for (const int byte : reply)
        answer.read += byte != 0 ? 1 : 0;
    answer.reply = std::move(reply);
    answer.messages = std::move(messages);
    answer.reason = std::move(reason);
    return answer;
}

// Answers as zorvaned does: the watch and the goodbye as done (closing
// after the goodbye), every command with `answer`.
FakeControlServer::Script Answering(control::Answer answer)
{
    // The answer is captured by copy because the server calls the script long after this function
    // has returned and its parameter is gone.
    return [answer](const control::Request& request) -> std::vector<std::string> {
        // The answer has to go out before the close: a goodbye met by a closed connection alone
        // makes a tx fail, as TxWhoseGoodbyeIsNotAnsweredFails shows.
        if (request.kind == RequestKind::Goodbye)
            return {FakeControlServer::AnswerTo(request, {}), kCloseConnection};
        // A command with --port opens with a watch to learn the server's port. That watch must
        // succeed whatever the command's own answer is, since an outcome such as Stopping would
        // count as a refusal of the watch.
        if (request.kind == RequestKind::Watch)
            return {FakeControlServer::AnswerTo(request, {})};
        return {FakeControlServer::AnswerTo(request, answer)};
    };
}

class ServerClientTest : public CtlTest {
protected:
    // Where the program looks for the server when --control is not given.
    std::string SocketPath() const { return RuntimeDirectory() + "/zorvane/zorvaned.socket"; }

    // Starts the server with the script that answers its requests and the station it reports to a
    // watch. An empty path means the default socket; only the test of --control passes another
    // one.
    void StartServer(FakeControlServer::Script script, control::Station station = StationOn(3),
                     std::string path = "")
    {
        ::mkdir((RuntimeDirectory() + "/zorvane").c_str(), 0700);
        server = std::make_unique<FakeControlServer>(path.empty() ? SocketPath() : path, std::move(station),
                                                     std::move(script));
        // A failed ASSERT leaves this function alone, not the test that called it: the test is
        // marked as failed but its body runs on.
        ASSERT_EQ(server->Error(), "");
    }

    // Tests reset it to make the server go away while the program runs or before it starts. Being
    // a member of the derived class, it is destroyed before the members of CtlTest.
    std::unique_ptr<FakeControlServer> server;
};

// One outcome reported by the server and all that the user must see of it.
struct OutcomeCase {
    const char* situation;
    std::string command;
    control::Answer answer;
    std::string out;
    // 0 when the command got what it asked for; 1 when the unit is in another state than asked,
    // did not reply, or the server turned the request down or failed; 2 when there was no port, no
    // unit or no willing server to work with, and then standard output stays empty.
    int exitCode;
    std::string err; // all of standard error
    // The request the command must turn into: tx asks for Key, rx for Unkey and state for State.
    RequestKind sent;
};
TESTSUPPORT_PRINTS_SITUATION(OutcomeCase)

class OutcomeTest : public ServerClientTest, public ::testing::WithParamInterface<OutcomeCase> {};

// The simulated unit sits on Com3, the very port the server reports, so a program that went round
// the server would find a unit ready to answer and leave bytes in Received().
TEST_P(OutcomeTest, MapsOntoTheOutputAndExitCodesOfTheDirectWay)
{
    const OutcomeCase& c = GetParam();
    // The server's unit, which zorvane-ctl must leave to the server.
    sim::SimulatedUnit& unit = StartUnit(3);
    StartServer(Answering(c.answer));

    const testsupport::ProgramResult result = Ctl({c.command});

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.err, c.err);
    // Without --port there is no need to compare ports, so no watch comes first. The goodbye
    // follows whatever the outcome was, refusals and failures included.
    EXPECT_EQ(server->RequestKinds(), (std::vector<RequestKind>{c.sent, RequestKind::Goodbye}));
    EXPECT_TRUE(unit.Received().empty()) << "the port was worked directly";
}

// Output and exit code are independent. A tx answered with {kLead, T, R, 0} prints the state the
// unit is really in, RX, and exits with 1. A unit that reports neither state and one that does not
// reply both print "none", but the first exits with 0 and the second with 1. In the last case the
// newline in the reason is written as two characters, so the forged text cannot start a line of
// its own.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"tx done", "tx", MakeAnswer(Outcome::Done, UnitReport::Tx, {kLead, T, T, 0}), "TX\n", 0, "",
                    RequestKind::Key},
        OutcomeCase{"rx done", "rx", MakeAnswer(Outcome::Done, UnitReport::Rx, {kLead, R, R, 0}), "RX\n", 0, "",
                    RequestKind::Unkey},
        OutcomeCase{"state of a unit reporting neither", "state",
                    MakeAnswer(Outcome::Done, UnitReport::Neither, {kLead, S, S, 0}), "none\n", 0, "",
                    RequestKind::State},
        OutcomeCase{"tx answered with receive", "tx", MakeAnswer(Outcome::Done, UnitReport::Rx, {kLead, T, R, 0}),
                    "RX\n", 1, "", RequestKind::Key},
        OutcomeCase{"a unit that does not answer", "state",
                    MakeAnswer(Outcome::NoReply, UnitReport::Unknown, {0, 0, 0, 0},
                               {"Read length failed: RC=1 Bytes read=0"}),
                    "none\n", 1, "zorvane-ctl: Read length failed: RC=1 Bytes read=0\n", RequestKind::State},
        OutcomeCase{"the server cannot set up its port", "rx", MakeAnswer(Outcome::SetupFailed, UnitReport::Unknown),
                    "", 2, "zorvane-ctl: Setup failed\n", RequestKind::Unkey},
        OutcomeCase{"the server knows of no unit", "tx", MakeAnswer(Outcome::NoUnit, UnitReport::Unknown), "", 2,
                    "zorvane-ctl: Com port not found\n", RequestKind::Key},
        OutcomeCase{"the server is shutting down", "tx", MakeAnswer(Outcome::Stopping, UnitReport::Rx), "", 2,
                    "zorvane-ctl: zorvaned is shutting down: nothing was done\n", RequestKind::Key},
        OutcomeCase{"rx kept in TX by the sequencer", "rx",
                    MakeAnswer(Outcome::KeptInTx, UnitReport::Tx, {}, {}, "the transceiver has not confirmed RX"),
                    "TX\n", 1,
                    "zorvane-ctl: the unit stays in TX: the transceiver has not confirmed RX (rx --force switches "
                    "it once you are sure the transceiver is not transmitting)\n",
                    RequestKind::Unkey},
        OutcomeCase{"a tx superseded by a later unkey", "tx",
                    MakeAnswer(Outcome::Superseded, UnitReport::Rx, {}, {}, "an unkey from 127.0.0.1:50312 came first"),
                    "RX\n", 1, "zorvane-ctl: superseded: an unkey from 127.0.0.1:50312 came first\n",
                    RequestKind::Key},
        OutcomeCase{"a refused request", "rx", MakeAnswer(Outcome::Refused, UnitReport::Tx, {}, {}, "not allowed"),
                    "TX\n", 1, "zorvane-ctl: refused: not allowed\n", RequestKind::Unkey},
        OutcomeCase{"a failed key", "tx",
                    MakeAnswer(Outcome::Failed, UnitReport::Rx, {}, {}, "the transceiver did not answer"), "RX\n", 1,
                    "zorvane-ctl: failed: the transceiver did not answer\n", RequestKind::Key},
        OutcomeCase{"a reason that would move the terminal is escaped", "tx",
                    MakeAnswer(Outcome::Failed, UnitReport::Rx, {}, {}, "bad\x1b[2J\nzorvane-ctl: forged"), "RX\n", 1,
                    "zorvane-ctl: failed: bad\\e[2J\\nzorvane-ctl: forged\n", RequestKind::Key}),
    testsupport::SituationName{});

// A way for the server to leave a command without a usable answer.
struct SilenceCase {
    const char* situation;
    std::string command;
    // An empty list sends nothing and keeps the connection open, so the program has to run into
    // its own time limit.
    std::vector<std::string> onCommand; // what the server sends for the command
    // Just the part that differs between the cases; the test puts the socket path before it and
    // the note about not repeating the command after it.
    std::string err;
};
TESTSUPPORT_PRINTS_SITUATION(SilenceCase)

class NoAnswerTest : public ServerClientTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(NoAnswerTest, ReportsTheFailureAndDoesNotRepeatTheCommandDirectly)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    // The lambda needs no capture because GetParam() is static. A goodbye is still answered
    // properly, so the command's missing answer is the one thing that goes wrong.
    StartServer([](const control::Request& request) -> std::vector<std::string> {
        if (request.kind == RequestKind::Goodbye)
            return {FakeControlServer::AnswerTo(request, {}), kCloseConnection};
        return GetParam().onCommand;
    });

    const testsupport::ProgramResult result = Ctl({GetParam().command});

    EXPECT_EQ(result.out, "");
    // The request had already gone out, so what the server did with it is unknown. That is why
    // this is a failed command, 1, and why the port must not be worked as a second try.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zorvane-ctl: zorvaned at " + SocketPath() + ": " + GetParam().err +
                              " (the command is not repeated on the port directly)\n");
    EXPECT_TRUE(unit.Received().empty()) << "the command went to the port after all";
}

// The first case waits out the full 5000 ms, which makes it far slower than its neighbours.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoAnswerTest,
    ::testing::Values(SilenceCase{"no answer within the patience", "tx", {}, "the server did not answer within 5000 ms"},
                      SilenceCase{"the server closes before its answer", "rx", {kCloseConnection},
                                  "the server closed the connection"},
                      SilenceCase{"an answer that is no line of the protocol", "state", {"T 1"},
                                  "the server sent what is not a line of the protocol: not JSON"}),
    testsupport::SituationName{});

TEST_F(ServerClientTest, APortOfAServerThatDoesNotSayItsOwnIsLeftAlone)
{
    sim::SimulatedUnit& unit = StartUnit(4);
    // The connection is closed on the first request, the watch, so the program never learns that
    // the station is on Com3 and cannot rule out that Com4 is the server's.
    StartServer([](const control::Request&) { return std::vector<std::string>{kCloseConnection}; });

    const testsupport::ProgramResult result = Ctl({"tx", "--port", "Com4"});

    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    // Unlike in NoAnswerTest there is no note about repeating the command, and the exit code is 2:
    // the failure came before any command was sent.
    EXPECT_EQ(result.err, "zorvane-ctl: zorvaned at " + SocketPath() + ": the server closed the connection\n");
    EXPECT_TRUE(unit.Received().empty());
}

TEST_F(ServerClientTest, TxWhoseGoodbyeIsNotAnsweredFails)
{
    StartServer([](const control::Request& request) -> std::vector<std::string> {
        if (request.kind == RequestKind::Goodbye)
            return {kCloseConnection};
        return {FakeControlServer::AnswerTo(request, MakeAnswer(Outcome::Done, UnitReport::Tx, {kLead, T, T, 0}))};
    });

    const testsupport::ProgramResult result = Ctl({"tx"});

    // The key itself was answered as done, so TX is printed. The exit code must still be 1,
    // because without an answered goodbye the server does not keep the unit keyed.
    EXPECT_EQ(result.out, "TX\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zorvane-ctl: zorvaned at " + SocketPath() +
                              ": the goodbye was not answered (the server closed the connection): the server takes "
                              "the key back\n");
}

TEST_F(ServerClientTest, ASignalWhileWaitingForTheServerEndsTheProgramAtOnce)
{
    // Answers nothing at all, which holds the program in its wait for the server.
    StartServer([](const control::Request&) { return std::vector<std::string>{}; });
    testsupport::RunningProgram ctl(ZORVANE_CTL_PATH, {"tx"});
    // Makes sure the request has arrived before the signal is sent; a signal during start-up would
    // test something else.
    ASSERT_TRUE(server->WaitForRequests(1, 10s));
    ASSERT_TRUE(ctl.Signal(SIGINT));
    const Clock::time_point signalled = Clock::now();
    const testsupport::ProgramResult result = ctl.Finish();

    // The program must die by the signal itself, so that a calling shell sees an interrupt and not
    // an ordinary exit code.
    EXPECT_EQ(result.signal, SIGINT) << result.err;
    EXPECT_EQ(result.err, "");
    // Well before the 5 s the server would have been given.
    EXPECT_LT(Clock::now() - signalled, 2500ms);
}

// The command names Com4 in each case; what varies is the port the server says is its own.
struct PortCase {
    const char* situation;
    int serverPort;
    // Whether the command must go to the server, which is so when its port is Com4 too.
    bool throughServer;
};
TESTSUPPORT_PRINTS_SITUATION(PortCase)

class PortOptionTest : public ServerClientTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortOptionTest, WorksAnotherPortThanTheServersDirectly)
{
    const PortCase& c = GetParam();
    sim::SimulatedUnit& unit = StartUnit(4);
    // Starts in TX so that the rx sent directly has something to switch.
    unit.SetState(T);
    // The scripted answer is RX, the same as the unit gives directly. Output and exit code
    // therefore match in both cases, and the requests and bytes below are what tells the two ways
    // apart.
    StartServer(Answering(MakeAnswer(Outcome::Done, UnitReport::Rx, {kLead, R, R, 0})), StationOn(c.serverPort));

    const testsupport::ProgramResult result = Ctl({"rx", "--port", "Com4"});

    EXPECT_EQ(result.out, "RX\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    if (c.throughServer) {
        EXPECT_EQ(server->RequestKinds(),
                  (std::vector<RequestKind>{RequestKind::Watch, RequestKind::Unkey, RequestKind::Goodbye}));
        EXPECT_TRUE(unit.Received().empty());
    } else {
        // The watch was needed to learn the port. Once it proved to be Com3, the program took its
        // leave without sending the command.
        EXPECT_EQ(server->RequestKinds(), (std::vector<RequestKind>{RequestKind::Watch, RequestKind::Goodbye}));
        EXPECT_EQ(Bytes(unit.Received()), (std::vector<int>{kLead, R, 0x55, 0x55}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PortOptionTest,
                         ::testing::Values(PortCase{"the server's own port", 4, true},
                                           PortCase{"another port than the server's", 3, false}),
                         testsupport::SituationName{});

TEST_F(ServerClientTest, APortWhileTheServerKnowsOfNoUnitIsLeftAlone)
{
    sim::SimulatedUnit& unit = StartUnit(4);
    // The script would answer a tx with done, so a command passed on by mistake would show up as
    // "TX" on standard output and as a Key request.
    StartServer(Answering(MakeAnswer(Outcome::Done, UnitReport::Tx, {kLead, T, T, 0})), StationOn(std::nullopt));

    const testsupport::ProgramResult result = Ctl({"tx", "--port", "Com4"});

    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zorvane-ctl: zorvaned at " + SocketPath() +
                              ": it knows of no unit now, so whether Com4 is its port is not known; --direct works "
                              "on the port itself\n");
    // Neither way is taken: the server gets no command, as Com4 may not be its port, and the unit
    // gets no byte, as it may be.
    EXPECT_EQ(server->RequestKinds(), (std::vector<RequestKind>{RequestKind::Watch, RequestKind::Goodbye}));
    EXPECT_TRUE(unit.Received().empty());
}

TEST_F(ServerClientTest, DirectWorksThePortAndLeavesTheServerAlone)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    // A failing answer is chosen so that a program that asked the server after all could not end
    // with TX and 0.
    StartServer(Answering(MakeAnswer(Outcome::Failed, UnitReport::Unknown)));

    const testsupport::ProgramResult result = Ctl({"tx", "--direct", "--port", "Com3"});

    EXPECT_EQ(result.out, "TX\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Bytes(unit.Received()), (std::vector<int>{kLead, T, 0x55, 0x55}));
    // Not even a watch is sent: --direct leaves out the question of whose port it is.
    EXPECT_EQ(server->Connections(), 0);
}

TEST_F(ServerClientTest, ControlNamesTheServersSocket)
{
    // Lies outside the runtime directory, and nothing listens at the default path, so the answer
    // can come from here alone.
    const std::string elsewhere = ports.Root() + "/elsewhere.socket";
    StartServer(Answering(MakeAnswer(Outcome::Done, UnitReport::Tx, {kLead, S, T, 0})), StationOn(3), elsewhere);

    const testsupport::ProgramResult result = Ctl({"state", "--control", elsewhere});

    EXPECT_EQ(result.out, "TX\n");
    EXPECT_EQ(result.exitCode, 0);
    // --control by itself brings no watch; that takes --port.
    EXPECT_EQ(server->RequestKinds(), (std::vector<RequestKind>{RequestKind::State, RequestKind::Goodbye}));
}

TEST_F(ServerClientTest, ASocketThatCannotBeReachedIsNoReasonToWorkThePort)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    // The 120 letters alone exceed the 107 bytes a socket path may have, so this fails however
    // short the root directory is.
    const std::string tooLong = ports.Root() + "/" + std::string(120, 's');

    const testsupport::ProgramResult result = Ctl({"rx", "--port", "Com3", "--control", tooLong});

    EXPECT_EQ(result.exitCode, 2);
    // A path that cannot be used does not show that no server runs, so the program must not fall
    // back to the port. A stale socket, in the next test, does show it.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zorvane-ctl: cannot reach the server at " + tooLong +
                              ": not a usable socket path (at most 107 bytes); --direct works on the port itself\n");
    EXPECT_TRUE(unit.Received().empty());
}

TEST_F(ServerClientTest, AStaleSocketMeansNoServer)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    StartServer(Answering({}));
    // A server killed without removing its socket leaves this behind.
    ASSERT_EQ(::link(SocketPath().c_str(), (SocketPath() + ".kept").c_str()), 0);
    // The second hard link made above keeps the socket's file in existence even if the server
    // removes its own name on the way out.
    server.reset();
    // The usual name now leads to a socket nobody listens on, where a connection is refused; that
    // differs from a name that is missing.
    ASSERT_EQ(::rename((SocketPath() + ".kept").c_str(), SocketPath().c_str()), 0);

    const testsupport::ProgramResult result = Ctl({"tx", "--port", "Com3"});

    EXPECT_EQ(result.out, "TX\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    // With no server behind the socket the command goes straight to the unit, and standard error
    // says nothing of it.
    EXPECT_EQ(Bytes(unit.Received()), (std::vector<int>{kLead, T, 0x55, 0x55}));
}

TEST_F(ServerClientTest, ScanRefusesWhileAServerRunsUnlessDirect)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    StartServer(Answering({}));

    const testsupport::ProgramResult refused = Ctl({"scan"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "");
    // Com3 in the message comes from the server's station, so the program asks the server before
    // it refuses.
    EXPECT_EQ(refused.err, "zorvane-ctl: zorvaned runs at " + SocketPath() +
                               " with its unit on Com3: a scan would race its cycles with the unit; state asks the "
                               "server, --direct scans anyway\n");
    // Has to be checked before the second scan, which does write to this unit.
    EXPECT_TRUE(unit.Received().empty());

    const testsupport::ProgramResult direct = Ctl({"scan", "--direct"});
    EXPECT_EQ(direct.exitCode, 0);
    EXPECT_EQ(direct.out, "Com3\n");
    EXPECT_FALSE(unit.Received().empty());
}

struct PortsCase {
    const char* situation;
    std::optional<int> serverPort;
    // What follows the socket path on the line; the test adds the rest.
    std::string lastLine;
};
TESTSUPPORT_PRINTS_SITUATION(PortsCase)

class PortsLineTest : public ServerClientTest, public ::testing::WithParamInterface<PortsCase> {};

TEST_P(PortsLineTest, PortsEndsWithALineNamingTheServer)
{
    // An entry, so that the directory maps a port and standard error has
    // nothing to say of it.
    LinkPort(7, "/dev/null");
    StartServer(Answering({}), StationOn(GetParam().serverPort));
    const testsupport::ProgramResult listing = Ctl({"ports"});
    // The listing with --direct serves as the yardstick: the other one must be equal to it plus a
    // single line at the end, so the devices need not be spelled out here.
    const testsupport::ProgramResult direct = Ctl({"ports", "--direct"});

    EXPECT_EQ(listing.exitCode, 0);
    EXPECT_EQ(listing.err, "");
    EXPECT_EQ(listing.out, direct.out + "zorvaned at " + SocketPath() + ": " + GetParam().lastLine + "\n");
    // Counted after both runs, so the one connection belongs to the listing without --direct.
    EXPECT_EQ(server->Connections(), 1) << "--direct asked the server";
}

INSTANTIATE_TEST_SUITE_P(Cases, PortsLineTest,
                         ::testing::Values(PortsCase{"a server with its unit", 7, "its unit on Com7"},
                                           PortsCase{"a server with no unit", std::nullopt, "no unit known"}),
                         testsupport::SituationName{});

// watch, running until the test ends it.
class WatchTest : public ServerClientTest {
protected:
    // A station with every part of the line in words filled in. Its times fit together: keyed at
    // 19:20:01.000 for 2123 ms makes it 19:20:03.123 now, and 297877 ms more lead to the time-out
    // at 19:25:01.000, five minutes after the key.
    control::Station Keyed() const
    {
        control::Station station = StationOn(3, UnitReport::Tx);
        station.keyed = control::Keyer{"127.0.0.1:50312", "rigctl", "2027-01-01T19:20:01.000Z", 2123};
        station.transceiver = control::Transceiver{"TX", true, 14074000};
        station.txTimeout = control::TxTimeout{"2027-01-01T19:25:01.000Z", 297877};
        return station;
    }
    // The extra "later" field is there for the two forms of output: --json must hand it on
    // untouched, while the line in words has no place for it.
    static std::string LostEvent()
    {
        return R"({"event":"lost","time":"2027-01-01T19:21:00.000Z","port":3,"later":"kept as sent"})";
    }
};

TEST_F(WatchTest, JsonPrintsTheServersObjectsAsTheyComeUntilInterrupted)
{
    StartServer(Answering({}), Keyed());
    testsupport::RunningProgram watch(ZORVANE_CTL_PATH, {"watch", "--json"});
    // Seen while it runs: each line is flushed as it comes.
    EXPECT_EQ(watch.FirstLine(10s), FakeControlServer::StateEvent(Keyed()));
    // Sent only now because the first line shows that the watch is in place; an event sent earlier
    // might find no one listening.
    server->Broadcast(LostEvent());
    EXPECT_EQ(watch.LineContaining("\"lost\"", 10s), LostEvent());
    ASSERT_TRUE(watch.Signal(SIGINT));
    const testsupport::ProgramResult result = watch.Finish();

    // An interrupt is the normal way to end a watch, so the program catches it and exits with 0
    // instead of dying by the signal.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, FakeControlServer::StateEvent(Keyed()) + "\n" + LostEvent() + "\n");
    // An ended watch just drops its connection; no goodbye is sent, unlike after a command.
    EXPECT_EQ(server->RequestKinds(), (std::vector<RequestKind>{RequestKind::Watch}));
}

TEST_F(WatchTest, PrintsOneLineInWordsForEachEvent)
{
    StartServer(Answering({}), Keyed());
    testsupport::RunningProgram watch(ZORVANE_CTL_PATH, {"watch"});
    const std::string first = watch.FirstLine(10s);
    // The line opens with the time of the event, not the time of the key, and the remaining 297877
    // ms appear as whole seconds, 298.
    EXPECT_EQ(first, "2027-01-01T19:20:03.123Z TX on Com3; keyed by 127.0.0.1:50312 (rigctl) since "
                     "2027-01-01T19:20:01.000Z; transceiver PTT TX at 14074000 Hz; TX time-out in 298 s");
    server->Broadcast(LostEvent());
    EXPECT_EQ(watch.LineContaining("lost", 10s), "2027-01-01T19:21:00.000Z unit lost on Com3");
    // SIGTERM counts as a normal end just as SIGINT does in the test before.
    ASSERT_TRUE(watch.Signal(SIGTERM));
    const testsupport::ProgramResult result = watch.Finish();

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST_F(WatchTest, SIGHUPEndsItByTheSignal)
{
    StartServer(Answering({}));
    testsupport::RunningProgram watch(ZORVANE_CTL_PATH, {"watch"});
    // Waits until the watch is running, so that the signal does not hit a program still starting.
    ASSERT_NE(watch.FirstLine(10s), "");
    ASSERT_TRUE(watch.Signal(SIGHUP));
    const testsupport::ProgramResult result = watch.Finish();
    // A hang-up is not treated as a request to end normally: the program dies by it and gives no
    // exit code of its own.
    EXPECT_EQ(result.signal, SIGHUP);
}

TEST_F(WatchTest, SaysSoWhenNoServerRuns)
{
    const testsupport::ProgramResult result = Ctl({"watch", "--json"});
    // 2 says the watch never began. One that began and then lost its server exits with 1, as
    // EndsWhenTheServerGoes expects.
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zorvane-ctl: no zorvaned to watch at " + SocketPath() + "\n");
}

TEST_F(WatchTest, SaysSoWithoutARuntimeDirectory)
{
    // The variable is present but empty, and the program must treat that like one that is not set.
    const testsupport::ProgramResult result = Ctl({"watch"}, {"XDG_RUNTIME_DIR="});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err,
              "zorvane-ctl: no zorvaned to watch: there is no control socket (XDG_RUNTIME_DIR is not set)\n");
}

TEST_F(WatchTest, EndsWhenTheServerGoes)
{
    StartServer(Answering({}));
    testsupport::RunningProgram watch(ZORVANE_CTL_PATH, {"watch"});
    ASSERT_NE(watch.FirstLine(10s), "");
    // Destroying the server closes the connection under the running watch.
    server.reset();
    const testsupport::ProgramResult result = watch.Finish();

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zorvane-ctl: zorvaned at " + SocketPath() + ": the server closed the connection\n");
}

TEST_F(WatchTest, RefusedByTheServer)
{
    StartServer([](const control::Request& request) -> std::vector<std::string> {
        // A refusal is an ordinary answer to the watch with an outcome other than done; the
        // program prints that outcome with the reason in brackets.
        control::Answer answer = MakeAnswer(Outcome::Stopping, UnitReport::Unknown, {}, {}, "shutting down");
        return {FakeControlServer::AnswerTo(request, answer)};
    });
    const testsupport::ProgramResult result = Ctl({"watch", "--json"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "zorvane-ctl: zorvaned refused the watch: stopping (shutting down)\n");
}

// A pseudo-terminal for the program's controlling terminal; the test
// plays the operator on the other side.
class OperatorTerminal {
public:
    // Cannot report failure directly: if a step fails, the path stays empty, and the test has to
    // check Path() before using the terminal.
    OperatorTerminal()
    {
        // O_NOCTTY keeps the terminal from becoming that of the test process, and O_CLOEXEC keeps
        // the operator's side out of the program under test.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0 &&
            ::ptsname_r(m_master, name, sizeof name) == 0)
            m_path = name;
    }
    ~OperatorTerminal()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    // A copy would close the same descriptor a second time.
    OperatorTerminal(const OperatorTerminal&) = delete;
    OperatorTerminal& operator=(const OperatorTerminal&) = delete;

    const std::string& Path() const { return m_path; }

    // Everything the program wrote to the terminal until `text` came;
    // what came so far when it did not by the deadline.
    std::string ReadUntil(const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        // The text is searched in all that was read since construction, so something that came
        // during an earlier call is found at once, without waiting.
        const auto deadline = Clock::now() + timeout;
        while (m_seen.find(text) == std::string::npos && Clock::now() < deadline) {
            // Waits at most 100 ms at a time, so that the deadline is looked at again even when
            // the program writes nothing.
            pollfd wait{m_master, POLLIN, 0};
            if (::poll(&wait, 1, 100) != 1)
                continue;
            char chunk[256];
            const ssize_t n = ::read(m_master, chunk, sizeof chunk);
            if (n > 0)
                m_seen.append(chunk, static_cast<std::size_t>(n));
        }
        return m_seen;
    }
    // Goes through the terminal like keystrokes, so the program reading a line gets it once the
    // text contains a newline. A partial write counts as failure.
    bool Type(const std::string& text) { return ::write(m_master, text.data(), text.size()) == ssize_t(text.size()); }

private:
    int m_master = -1;
    std::string m_path;
    std::string m_seen;
};

class ForceTest : public ServerClientTest {
protected:
    void SetUp() override
    {
        // The base must be set up first, since StartServer puts the socket in the runtime
        // directory.
        ServerClientTest::SetUp();
        // The unit is in TX and every command is answered with RX, a plain unkey included. Output
        // alone therefore cannot prove that the force was asked for, and the tests look at the
        // requests.
        StartServer(Answering(MakeAnswer(Outcome::Done, UnitReport::Rx, {kLead, R, R, 0})),
                    StationOn(3, UnitReport::Tx));
    }
    // Picks out the forced requests, in the order the server got them, so that a test can check
    // both their number and the confirmation they carry.
    std::vector<control::Request> Forced() const
    {
        std::vector<control::Request> forced;
        for (const control::Request& request : server->Requests())
            if (request.kind == RequestKind::ForceRx)
                forced.push_back(request);
        return forced;
    }
};

TEST_F(ForceTest, YesAsksForTheForcedRxConfirmed)
{
    const testsupport::ProgramResult result = Ctl({"rx", "--force", "--yes"});

    EXPECT_EQ(result.out, "RX\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(Forced().size(), 1u);
    // The server is told that the operator has confirmed, here on the strength of --yes.
    EXPECT_TRUE(Forced()[0].confirmed);
    EXPECT_EQ(server->RequestKinds(), (std::vector<RequestKind>{RequestKind::ForceRx, RequestKind::Goodbye}));
}

TEST_F(ForceTest, WithoutATerminalOrYesItRefuses)
{
    testsupport::ChildOptions options;
    options.newSession = true; // no controlling terminal
    // Input piped to the program does not answer for the operator.
    const testsupport::ProgramResult result = Ctl({"rx", "--force"}, options);

    // A code of its own, apart from the 1 for an operator who was asked and did not say yes.
    EXPECT_EQ(result.exitCode, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zorvane-ctl: rx --force needs the operator's word that the transceiver is not "
                          "transmitting: answer its prompt on a terminal, or give --yes\n");
    EXPECT_TRUE(Forced().empty());
}

struct AnswerCase {
    const char* situation;
    // Without the newline, which the test adds when it types the answer.
    std::string typed;
    bool confirmed;
};
TESTSUPPORT_PRINTS_SITUATION(AnswerCase)

class PromptTest : public ForceTest, public ::testing::WithParamInterface<AnswerCase> {};

// Plays the whole dialogue: wait for the question, make sure nothing was sent yet, type the
// answer, then see what the program did with it.
TEST_P(PromptTest, ForcesOnlyOnTheOperatorsYes)
{
    OperatorTerminal terminal;
    ASSERT_FALSE(terminal.Path().empty());
    testsupport::ChildOptions options;
    options.controllingTerminal = terminal.Path();
    // Started in the background, not through Ctl, because the test must answer the prompt while
    // the program is still running.
    testsupport::RunningProgram ctl(ZORVANE_CTL_PATH, {"rx", "--force"}, options);

    const std::string prompt = terminal.ReadUntil("[y/N] ");
    EXPECT_NE(prompt.find("Is the transceiver NOT transmitting? [y/N] "), std::string::npos) << prompt;
    // Must stand before the typing: afterwards a forced request would be legitimate.
    EXPECT_TRUE(Forced().empty()) << "forced before the answer";
    ASSERT_TRUE(terminal.Type(GetParam().typed + "\n"));
    const testsupport::ProgramResult result = ctl.Finish();

    if (GetParam().confirmed) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "RX\n");
        ASSERT_EQ(Forced().size(), 1u);
        EXPECT_TRUE(Forced()[0].confirmed);
    } else {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "zorvane-ctl: the forced RX was not confirmed: nothing was done\n");
        EXPECT_TRUE(Forced().empty());
    }
}

// Case and surrounding spaces do not matter, so "  Yes " confirms. The answer is taken as a whole
// and not by its beginning, so "yes please" does not, and what is not a clear yes counts as no.
INSTANTIATE_TEST_SUITE_P(Answers, PromptTest,
                         ::testing::Values(AnswerCase{"y", "y", true}, AnswerCase{"Yes with spaces", "  Yes ", true},
                                           AnswerCase{"n", "n", false}, AnswerCase{"nothing", "", false},
                                           AnswerCase{"yes and more", "yes please", false}),
                         testsupport::SituationName{});

TEST_F(CtlTest, ForceWithoutAServerSaysHowToSwitchDirectly)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    // --yes takes the prompt out of the way, leaving the missing server as the sole reason to
    // stop.
    const testsupport::ProgramResult result = Ctl({"rx", "--force", "--yes"});

    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "zorvane-ctl: rx --force asks zorvaned for the forced RX, and none runs at " +
                              RuntimeDirectory() + "/zorvane/zorvaned.socket; without it, rx switches the unit "
                                                   "directly\n");
    // The forced RX must not quietly turn into a direct switch; the message leaves that step to
    // the user.
    EXPECT_TRUE(unit.Received().empty());
}

} // namespace
