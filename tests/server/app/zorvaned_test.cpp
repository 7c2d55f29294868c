// zorvaned as station software meets it: the program itself, on a
// simulated unit behind a real pseudo-terminal, keyed by Hamlib's real
// rigctl (NET rigctl and FLRig backends) and by plain sockets, optionally
// in front of Hamlib's dummy rigctld.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "sim/SimulatedUnit.h"
#include "tests/server/support/fake_upstream.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/line_socket.h"
#include "tests/server/support/listening_socket.h"
#include "tests/server/support/log_pipe.h"
#include "tests/server/support/recording_proxy.h"
#include "tests/server/support/rigctld_process.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"

#ifndef ZORVANED_PATH
#error "ZORVANED_PATH must name the built zorvaned"
#endif

namespace {

using namespace std::chrono_literals;
using servertest::Clock;
using servertest::LineSocket;

constexpr int kPort = 3;

std::uint16_t PortAfter(const std::string& line, const std::string& prefix)
{
    const std::size_t at = line.find(prefix);
    if (at == std::string::npos)
        return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(at + prefix.size())));
}

class ZorvanedTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ports.Error().empty()) << ports.Error(); }

    void StartUnit(sim::Behaviour behaviour = {})
    {
        unit = std::make_unique<sim::SimulatedUnit>(ports.Ports(), kPort, behaviour);
        ASSERT_TRUE(unit->Start()) << unit->Error();
        unit->SetTrace([this](const std::string& line) {
            std::lock_guard lock(m_framesMutex);
            m_frames.push_back({Clock::now(), line});
        });
    }

    // Starts the server on ports the system picks and waits until it
    // listens; extra options go after the defaults.
    // descriptors, hardDescriptors: the server's RLIMIT_NOFILE, soft and
    // hard (0: this process's).
    void StartServer(std::vector<std::string> extra = {}, bool flrig = true, int ignoredSignal = 0,
                     unsigned long descriptors = 0, unsigned long hardDescriptors = 0)
    {
        // The web panel's tests have their own: its default port would be
        // taken by every other test that runs at the same time.
        std::vector<std::string> arguments{"--port", "Com3", "--listen", "127.0.0.1:0", "--verbose", "--web", "off"};
        arguments.push_back("--flrig");
        arguments.push_back(flrig ? "127.0.0.1:0" : "off");
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        testsupport::ChildOptions options;
        options.err = testsupport::Stream::AsOutput;
        options.endsWithThisProcess = true;
        options.endGrace = 5s;
        options.ignoredSignal = ignoredSignal;
        options.descriptorLimit = descriptors;
        options.descriptorHardLimit = hardDescriptors;
        server = std::make_unique<testsupport::RunningProgram>(ZORVANED_PATH, arguments, options);
        ASSERT_TRUE(server->Failure().empty()) << server->Failure();
        const std::string rigctlLine = server->LineContaining("listening for rigctl on 127.0.0.1:", 10s);
        rigctlPort = PortAfter(rigctlLine, "listening for rigctl on 127.0.0.1:");
        ASSERT_NE(rigctlPort, 0) << server->OutputSoFar();
        if (flrig) {
            const std::string flrigLine = server->LineContaining("listening for flrig on 127.0.0.1:", 10s);
            flrigPort = PortAfter(flrigLine, "listening for flrig on 127.0.0.1:");
            ASSERT_NE(flrigPort, 0) << server->OutputSoFar();
        }
    }

    // As StartServer, with standard error on the pipe, which is read only
    // until the server listens.
    void StartServerLoggingTo(servertest::LogPipe& log, std::vector<std::string> extraEnvironment = {})
    {
        ASSERT_EQ(log.Error(), "");
        const std::vector<std::string> arguments{"--port", "Com3", "--listen", "127.0.0.1:0", "--verbose", "--flrig", "off",
                                                 "--web", "off"};
        testsupport::ChildOptions options;
        options.err = testsupport::Stream::Given;
        options.givenErr = log.WriteEnd();
        options.extraEnvironment = std::move(extraEnvironment);
        options.endsWithThisProcess = true;
        options.endGrace = 5s;
        server = std::make_unique<testsupport::RunningProgram>(ZORVANED_PATH, arguments, options);
        log.CloseWriteEnd(); // the server's copy is the only one
        ASSERT_TRUE(server->Failure().empty()) << server->Failure();
        const std::string line = log.LineContaining("listening for rigctl on 127.0.0.1:", 10s);
        rigctlPort = PortAfter(line, "listening for rigctl on 127.0.0.1:");
        ASSERT_NE(rigctlPort, 0) << log.All();
    }

    // rigctl with the NET rigctl backend (model 2) or the FLRig one (4),
    // one command a run; what it printed, standard error after standard
    // output. rigctl exits 0 even when a command failed: its output says.
    testsupport::ProgramResult Rigctl(std::vector<std::string> command, int model = 2)
    {
        const std::uint16_t port = model == 4 ? flrigPort : rigctlPort;
        std::vector<std::string> arguments{"-m", std::to_string(model), "-r", "127.0.0.1:" + std::to_string(port)};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return testsupport::RunProgram(ZORVANE_RIGCTL, arguments, 30s);
    }

    LineSocket Connect()
    {
        std::optional<LineSocket> socket = LineSocket::Connect(rigctlPort);
        EXPECT_TRUE(socket.has_value());
        return std::move(socket).value_or(LineSocket(-1));
    }

    // One request on the connection, its answer's first line.
    static std::string Ask(LineSocket& socket, const std::string& request)
    {
        if (!socket.Send(request + "\n"))
            return "<write failed>";
        return servertest::WithoutLineEnd(socket.ReadLine(Clock::now() + 10s).value_or("<no answer>"));
    }

    // That many "f" on the connection, each answered.
    static void AskTheFrequency(LineSocket& socket, int times)
    {
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(Ask(socket, "f"), "14074000") << i;
    }

    template <typename Done>
    static bool WaitUntil(Done done, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        return !server->LineContaining(text, timeout).empty();
    }

    std::optional<Clock::time_point> FrameTime(const std::string& command)
    {
        std::lock_guard lock(m_framesMutex);
        for (const auto& [at, line] : m_frames)
            if (line.rfind("frame FA " + command, 0) == 0)
                return at;
        return std::nullopt;
    }

    // Before the unit, whose thread writes them until it is stopped.
    std::mutex m_framesMutex;
    std::vector<std::pair<Clock::time_point, std::string>> m_frames;
    // Its own runtime folder too: the servers' control sockets and key
    // records never meet those of another test or of a server of the machine.
    sim::ScopedPortsDirectory ports{sim::Home::Whole};
    std::unique_ptr<sim::SimulatedUnit> unit;
    std::unique_ptr<testsupport::RunningProgram> server;
    std::uint16_t rigctlPort = 0;
    std::uint16_t flrigPort = 0;
};

TEST_F(ZorvanedTest, RigctlKeysTheUnitAndASecondConnectionSeesIt)
{
    StartUnit();
    StartServer();
    for (const char* value : {"1", "3"}) {
        SCOPED_TRACE(value);
        const testsupport::ProgramResult keyed = Rigctl({"T", value});
        EXPECT_EQ(keyed.exitCode, 0);
        EXPECT_EQ(keyed.out + keyed.err, "");
        EXPECT_EQ(unit->State(), 'T');
        EXPECT_EQ(Rigctl({"t"}).out, std::string(value) + "\n");
    }
    EXPECT_EQ(Rigctl({"T", "0"}).out, "");
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(Rigctl({"t"}).out, "0\n");
    EXPECT_TRUE(WaitForLog("asked TX (T 3): unit reported TX"));
}

TEST_F(ZorvanedTest, RigctlStoresFrequencyAndMode)
{
    StartUnit();
    StartServer();
    EXPECT_EQ(Rigctl({"f"}).out, "14074000\n");
    EXPECT_EQ(Rigctl({"F", "7074000"}).out, "");
    EXPECT_EQ(Rigctl({"f"}).out, "7074000\n");
    EXPECT_EQ(Rigctl({"m"}).out, "USB\n2400\n");
    EXPECT_EQ(Rigctl({"M", "LSB", "1800"}).out, "");
    EXPECT_EQ(Rigctl({"m"}).out, "LSB\n1800\n");
}

std::string SetPttCall(int value)
{
    return servertest::Post("<?xml version=\"1.0\"?>\r\n<methodCall><methodName>rig.set_ptt</methodName>\r\n"
                            "<params><param><value><i4>" +
                            std::to_string(value) + "</i4></value></param></params></methodCall>\r\n");
}

// rig.set_ptt over the client's connection, answered without a fault.
void SetPttOver(servertest::HttpClient& client, int value)
{
    const std::optional<servertest::Response> answered = client.Exchange(SetPttCall(value));
    ASSERT_TRUE(answered) << client.Error();
    EXPECT_EQ(answered->body().find("<fault>"), std::string::npos) << answered->body();
}

TEST_F(ZorvanedTest, FlrigClientKeysTheSameUnit)
{
    StartUnit();
    StartServer();
    // Held open between requests, as fldigi holds its connection.
    servertest::HttpClient client(flrigPort);
    ASSERT_TRUE(client.Connected()) << client.Error();
    ASSERT_NO_FATAL_FAILURE(SetPttOver(client, 1));
    EXPECT_EQ(unit->State(), 'T');
    EXPECT_EQ(Rigctl({"t"}, 2).out, "1\n"); // one state for both protocols
    EXPECT_EQ(Rigctl({"t"}, 4).out, "1\n"); // a run that did not key leaves the key alone
    EXPECT_EQ(unit->State(), 'T');
    ASSERT_NO_FATAL_FAILURE(SetPttOver(client, 0));
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(Rigctl({"f"}, 4).out, "14074000\n");
}

// Hamlib's FLRig backend makes several requests on one connection and
// closes it, as fldigi does when it crashes while it transmits: the key
// of a connection of more than one request is undone when it ends.
TEST_F(ZorvanedTest, FlrigBackendRunThatKeyedAndEndedIsUnkeyed)
{
    StartUnit();
    StartServer();
    EXPECT_EQ(Rigctl({"T", "1"}, 4).err.find("error"), std::string::npos);
    ASSERT_TRUE(WaitUntil([this] { return unit->State() == 'R'; }));
    EXPECT_TRUE(WaitForLog("PTT fail-safe: ")) << server->OutputSoFar();
    // The unit had been keyed: its TX was in the log before the RX.
    EXPECT_TRUE(WaitForLog("asked TX (T 1): unit reported TX")) << server->OutputSoFar();
}

// One request, then the close: a script that keys and goes.
TEST_F(ZorvanedTest, FlrigConnectionOfOneRequestLeavesTheKey)
{
    StartUnit();
    StartServer();
    {
        servertest::HttpClient client(flrigPort);
        ASSERT_TRUE(client.Connected()) << client.Error();
        ASSERT_NO_FATAL_FAILURE(SetPttOver(client, 1));
        client.Close();
    }
    ASSERT_TRUE(WaitForLog("gone, closed by the client")) << server->OutputSoFar();
    EXPECT_EQ(Rigctl({"t"}, 2).out, "1\n");
    EXPECT_EQ(unit->State(), 'T');
}

struct SlowCase {
    const char* name;
    sim::Behaviour behaviour;
    const char* settled;       // the log line once the key is undone, or known not to be
    const char* pttAfterwards; // then
};

class AnswerInTimeTest : public ZorvanedTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(AnswerInTimeTest, SlowOrSilentUnitIsAnsweredRprtMinus5)
{
    StartUnit(GetParam().behaviour);
    StartServer();
    LineSocket socket = Connect();
    const auto start = Clock::now();
    EXPECT_EQ(Ask(socket, "T 1"), "RPRT -5");
    EXPECT_GE(Clock::now() - start, 150ms);
    // The connection stays in step: the next answer is the next request's.
    EXPECT_EQ(Ask(socket, "f"), "14074000");
    ASSERT_TRUE(WaitForLog("(already answered)"));
    // The client was told the key failed: it is undone. A unit that says
    // nothing may be in TX all the same, and t says so.
    ASSERT_TRUE(WaitForLog(GetParam().settled)) << server->OutputSoFar();
    EXPECT_EQ(Ask(socket, "t"), GetParam().pttAfterwards);
}

sim::Behaviour Delayed(std::chrono::milliseconds delay)
{
    sim::Behaviour behaviour;
    behaviour.delay = delay;
    return behaviour;
}

sim::Behaviour Silent()
{
    sim::Behaviour behaviour;
    behaviour.silent = true;
    return behaviour;
}

INSTANTIATE_TEST_SUITE_P(Unit, AnswerInTimeTest,
                         ::testing::Values(SlowCase{"Slow", Delayed(400ms), "undone: RX (T 0): unit reported RX", "0"},
                                           SlowCase{"Silent", Silent(), "the unit did not confirm RX", "1"}),
                         [](const ::testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.name); });

TEST_F(ZorvanedTest, NoUnitIsRprtMinus6)
{
    // The port is mapped, its adapter unplugged.
    ASSERT_TRUE(ports.Link(kPort, ports.Root() + "/unplugged"));
    StartServer();
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, "T 1"), "RPRT -6");
    EXPECT_EQ(Ask(socket, "t"), "0");
}

TEST_F(ZorvanedTest, SeveralClientsShareOneState)
{
    StartUnit();
    StartServer();
    std::vector<LineSocket> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(Connect());
    EXPECT_EQ(Ask(clients[3], "T 1"), "RPRT 0");
    for (LineSocket& client : clients)
        EXPECT_EQ(Ask(client, "t"), "1");
    EXPECT_EQ(Ask(clients[5], "T 0"), "RPRT 0");
    for (LineSocket& client : clients)
        EXPECT_EQ(Ask(client, "t"), "0");
}

TEST_F(ZorvanedTest, RigctlLeavesTheUnitKeyedAfterQ)
{
    StartUnit();
    StartServer();
    ASSERT_EQ(Rigctl({"T", "1"}).exitCode, 0);
    // rigctl sent q: its connection's end is orderly and keeps the key.
    ASSERT_TRUE(WaitForLog("disconnected")) << server->OutputSoFar();
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, "t"), "1");
    EXPECT_EQ(unit->State(), 'T');
}

TEST_F(ZorvanedTest, ConnectionDroppedWhileKeyedSwitchesToRx)
{
    StartUnit();
    StartServer();
    {
        LineSocket keyer = Connect();
        ASSERT_EQ(Ask(keyer, "T 1"), "RPRT 0");
        ASSERT_EQ(unit->State(), 'T');
    } // closed without q
    ASSERT_TRUE(WaitUntil([this] { return unit->State() == 'R'; }));
    EXPECT_TRUE(WaitForLog("went away without q"));
}

TEST_F(ZorvanedTest, TxTimeOutSwitchesToRxAndTheNextKeyWorks)
{
    StartUnit();
    StartServer({"--tx-timeout", "1"});
    LineSocket socket = Connect();
    const auto keyed = Clock::now();
    ASSERT_EQ(Ask(socket, "T 1"), "RPRT 0");
    ASSERT_TRUE(WaitUntil([this] { return unit->State() == 'R'; }));
    EXPECT_GE(Clock::now() - keyed, 1s);
    // The unit switches before it replies: t says 0 once the server has
    // the reply.
    EXPECT_TRUE(WaitForLog("TX time-out: TX for 1 s, RX (T 0): unit reported RX")) << server->OutputSoFar();
    EXPECT_EQ(Ask(socket, "t"), "0");
    EXPECT_EQ(Ask(socket, "T 1"), "RPRT 0");
    EXPECT_EQ(unit->State(), 'T');
}

class StopSignalTest : public ZorvanedTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, SwitchesWhatTheServerKeyedBackToRx)
{
    StartUnit();
    StartServer();
    LineSocket socket = Connect();
    ASSERT_EQ(Ask(socket, "T 1"), "RPRT 0");
    ASSERT_TRUE(server->Signal(GetParam()));
    const testsupport::ProgramResult result = server->Finish(20s);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_NE(result.out.find("PTT shutdown"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT    ? "Sigint"
                                                : info.param == SIGTERM ? "Sigterm"
                                                                        : "Sighup");
                         });

TEST_F(ZorvanedTest, FlrigClientKeyedAtSigtermIsUnkeyedByTheShutdown)
{
    StartUnit();
    StartServer();
    servertest::HttpClient client(flrigPort);
    ASSERT_TRUE(client.Connected()) << client.Error();
    const std::optional<servertest::Response> keyed = client.Exchange(SetPttCall(1));
    ASSERT_TRUE(keyed) << client.Error();
    ASSERT_EQ(unit->State(), 'T') << keyed->body();
    // The connection stays open, keyed, as fldigi's does.
    ASSERT_TRUE(server->Signal(SIGTERM));
    const testsupport::ProgramResult result = server->Finish(20s);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_NE(result.out.find("PTT shutdown: RX (T 0): unit reported RX"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("went away without q"), std::string::npos) << result.out;
}

TEST_F(ZorvanedTest, UnitSilentAtShutdownIsExit1)
{
    StartUnit();
    StartServer();
    LineSocket socket = Connect();
    ASSERT_EQ(Ask(socket, "T 1"), "RPRT 0");
    sim::Behaviour silent;
    silent.silent = true;
    unit->SetBehaviour(silent);
    ASSERT_TRUE(server->Signal(SIGTERM));
    const testsupport::ProgramResult result = server->Finish(20s);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_NE(result.out.find("error: the unit's RX was not confirmed at shutdown"), std::string::npos) << result.out;
}

// A value left out, as a user meets it: the program names the option and
// what it wants, points at --help, and starts nothing.
struct MissingValueCase {
    const char* situation;
    std::vector<std::string> arguments;
    std::string option;
};
TESTSUPPORT_PRINTS_SITUATION(MissingValueCase)

class MissingValueTest : public ::testing::TestWithParam<MissingValueCase> {};

TEST_P(MissingValueTest, IsExit64NamingTheOption)
{
    const MissingValueCase& c = GetParam();
    const testsupport::ProgramResult result = testsupport::RunProgram(ZORVANED_PATH, c.arguments, 20s);
    EXPECT_EQ(result.exitCode, 64);
    EXPECT_EQ(result.out, "");
    const std::string said = "zorvaned: option '" + c.option + "' needs ";
    const std::string hint = "\nTry 'zorvaned --help' for more.\n";
    ASSERT_TRUE(result.err.starts_with(said) && result.err.ends_with(hint)) << result.err;
    const std::string wanted = result.err.substr(said.size(), result.err.size() - said.size() - hint.size());
    EXPECT_FALSE(wanted.empty());
    EXPECT_EQ(wanted.find('\n'), std::string::npos) << "one line: " << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Options, MissingValueTest,
    ::testing::Values(MissingValueCase{"port at the end", {"--port"}, "--port"},
                      MissingValueCase{"port followed by an option", {"--port", "--verbose"}, "--port"},
                      MissingValueCase{"flrig at the end", {"--flrig"}, "--flrig"},
                      MissingValueCase{"rig followed by an option", {"--rig", "--lead", "5"}, "--rig"},
                      MissingValueCase{"lead at the end", {"--rig", "h:1", "--lead"}, "--lead"}),
    testsupport::SituationName{});

// A lead longer than a key's answer can hold is a usage error whose one
// line says why.
TEST_F(ZorvanedTest, LeadBeyondTheAnswerIsExit64SayingWhy)
{
    const testsupport::ProgramResult result = testsupport::RunProgram(
        ZORVANED_PATH, {"--rig", "127.0.0.1:4534", "--lead", "100", "--listen", "127.0.0.1:0", "--flrig", "off"}, 20s);
    EXPECT_EQ(result.exitCode, 64);
    const std::string said = "zorvaned: invalid value '100' for '--lead': it must be 0 to 80 ms, as a key is answered "
                             "within 150 ms";
    EXPECT_TRUE(result.err.starts_with(said)) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.find("\nTry 'zorvaned --help' for more.\n")) << result.err;
}

TEST_F(ZorvanedTest, PortWithoutAnEntryIsExit2)
{
    const testsupport::ProgramResult result =
        testsupport::RunProgram(ZORVANED_PATH, {"--port", "Com4", "--listen", "127.0.0.1:0", "--flrig", "off", "--web", "off"}, 20s);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("Com4"), std::string::npos) << result.err;
}

TEST_F(ZorvanedTest, UnderNohupAHangUpIsNoStop)
{
    StartUnit();
    StartServer({}, true, SIGHUP);
    LineSocket socket = Connect();
    ASSERT_EQ(Ask(socket, "T 1"), "RPRT 0");
    ASSERT_TRUE(server->Signal(SIGHUP));
    // Still there, still keyed: the next answer comes after the signal.
    EXPECT_EQ(Ask(socket, "t"), "1");
    EXPECT_TRUE(server->Running());
    EXPECT_EQ(unit->State(), 'T');
}

TEST_F(ZorvanedTest, ListeningAddressTakenIsExit2NamingIt)
{
    StartUnit();
    StartServer();
    const std::string taken = "127.0.0.1:" + std::to_string(rigctlPort);
    // Without a control socket, which the first one holds and would be
    // refused before the address.
    const testsupport::ProgramResult second = testsupport::RunProgram(
        ZORVANED_PATH, {"--port", "Com3", "--listen", taken, "--flrig", "off", "--control", "off", "--web", "off"}, 20s);
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_NE(second.err.find(taken), std::string::npos) << second.err;
}

// A listening address that cannot be taken, as a user meets it at start.
// A port another program listens on (a running flrig, a rigctld on 4532)
// is a set-up to mend: exit 2, which the systemd unit does not restart, and
// one line naming the address and the option that changes it. An address
// this machine does not have, or not yet (its network still coming up at
// boot; 192.0.2.1 is TEST-NET-1, on no machine), is 75, which it restarts.
struct ListenFaultCase {
    const char* situation;
    const char* option;   // the front end's: --listen, --flrig, --web
    bool portTaken;       // a test listener has the port; else the address is not here
    int exitCode;
    const char* wayOut;   // what the message must name
};
TESTSUPPORT_PRINTS_SITUATION(ListenFaultCase)

class ListenFaultTest : public ZorvanedTest, public ::testing::WithParamInterface<ListenFaultCase> {};

TEST_P(ListenFaultTest, ExitStatusAndMessageNameTheWayOut)
{
    const ListenFaultCase& c = GetParam();
    if (!c.portTaken) {
        // Where the system lets a program bind any address, 192.0.2.1 is
        // taken like one of its own.
        std::ifstream nonlocal("/proc/sys/net/ipv4/ip_nonlocal_bind");
        int allowed = 0;
        if (nonlocal >> allowed && allowed != 0)
            GTEST_SKIP() << "net.ipv4.ip_nonlocal_bind is on: any address can be bound here";
    }
    StartUnit();
    servertest::ListeningSocket other;
    ASSERT_NE(other.Port(), 0);
    const std::string address = c.portTaken ? "127.0.0.1:" + std::to_string(other.Port()) : "192.0.2.1:0";
    std::map<std::string, std::string> values{{"--listen", "127.0.0.1:0"}, {"--flrig", "off"}, {"--web", "off"}};
    values[c.option] = address;
    std::vector<std::string> arguments{"--port", "Com3", "--control", "off"};
    for (const auto& [option, value] : values) {
        arguments.push_back(option);
        arguments.push_back(value);
    }
    const testsupport::ProgramResult result = testsupport::RunProgram(ZORVANED_PATH, arguments, 20s);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    std::string line;
    for (std::istringstream lines(result.err); std::getline(lines, line);)
        if (line.find("cannot listen") != std::string::npos)
            break;
    EXPECT_NE(line.find(" on " + address + ": "), std::string::npos) << result.err;
    EXPECT_NE(line.find(c.wayOut), std::string::npos) << result.err;
    EXPECT_NE(line.find(c.portTaken ? "another program listens there" : "not an address of this machine"),
              std::string::npos)
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, ListenFaultTest,
    ::testing::Values(
        ListenFaultCase{"flrig port of a running flrig", "--flrig", true, 2, "--flrig ADDR:PORT, or serve none with --flrig off"},
        ListenFaultCase{"rigctl port of a running rigctld", "--listen", true, 2, "--listen ADDR:PORT"},
        ListenFaultCase{"web panel port taken", "--web", true, 2, "--web ADDR:PORT, or serve none with --web off"},
        ListenFaultCase{"rigctl address not here yet", "--listen", false, 75, "--listen ADDR:PORT"},
        ListenFaultCase{"flrig address not here yet", "--flrig", false, 75, "--flrig off"},
        ListenFaultCase{"web panel address not here yet", "--web", false, 75, "--web off"}),
    testsupport::SituationName{});

TEST_F(ZorvanedTest, BadInputKeepsTheConnectionWhenItsFramingHolds)
{
    StartUnit();
    StartServer();
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, "F abc"), "RPRT -1");
    EXPECT_EQ(Ask(socket, "T 9"), "RPRT -1");
    EXPECT_EQ(Ask(socket, "\\frobnicate"), "RPRT -11");
    EXPECT_EQ(Ask(socket, std::string("\x01\x02\xff", 3)), "RPRT -11");
    EXPECT_EQ(Ask(socket, "f"), "14074000");
    // A line over 1 KiB ends the connection.
    ASSERT_TRUE(socket.Send(std::string(2048, 'f') + "\n"));
    EXPECT_TRUE(socket.ReadUntilClosed(Clock::now() + 10s).has_value());
    LineSocket other = Connect();
    EXPECT_EQ(Ask(other, "f"), "14074000");
}

// A web page in the operator's browser posting "T 1" to the rigctl port,
// here sent by curl as a browser sends it: the connection ends unanswered,
// and the unit is never asked for TX.
TEST_F(ZorvanedTest, AnHttpRequestOnTheRigctlPortNeverKeys)
{
    StartUnit();
    StartServer({}, false);
    const testsupport::ProgramResult posted = testsupport::RunProgram(
        ZORVANE_CURL,
        {"--silent", "--show-error", "--max-time", "20", "--header", "Content-Type: text/plain;charset=UTF-8",
         "--header", "Origin: https://example.org", "--data-binary", "T 1\nq\n",
         "http://127.0.0.1:" + std::to_string(rigctlPort) + "/"},
        30s);
    ASSERT_TRUE(posted.failure.empty()) << posted.failure;
    EXPECT_NE(posted.exitCode, 0) << "curl got an answer: " << posted.out;
    EXPECT_EQ(posted.out, "");
    EXPECT_TRUE(WaitForLog("rigctl: an HTTP request, not the rigctld protocol"));
    EXPECT_TRUE(WaitForLog("disconnected"));
    EXPECT_FALSE(FrameTime("54")); // never asked for TX
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(Rigctl({"t"}).out, "0\n");
}

TEST_F(ZorvanedTest, CharactersThatChangeHowTheLogReadsAreEscaped)
{
    StartUnit();
    StartServer();
    LineSocket socket = Connect();
    // On a terminal an override turns what follows it around, and a line
    // separator starts a line that the server never wrote.
    const std::string overridden = "\\frobnicate \xe2\x80\xae" "0 T\xe2\x80\xa8" "zorvaned: PTT forged\xe2\x81\xa6";
    EXPECT_EQ(Ask(socket, overridden).rfind("RPRT -", 0), 0u);
    const std::string line = server->LineContaining("\\frobnicate", 10s);
    EXPECT_NE(line.find("\\\\frobnicate \\xe2\\x80\\xae0 T\\xe2\\x80\\xa8zorvaned: PTT forged\\xe2\\x81\\xa6"),
              std::string::npos)
        << line;
    for (const char* raw : {"\xe2\x80\xae", "\xe2\x80\xa8", "\xe2\x81\xa6"})
        EXPECT_EQ(server->OutputSoFar().find(raw), std::string::npos);
}

TEST_F(ZorvanedTest, AddressNotAllowedIsClosedAtOnceWithALogLine)
{
    StartUnit();
    StartServer({"--allow", "10.0.0.0/8"});
    LineSocket socket = Connect();
    EXPECT_TRUE(socket.ReadUntilClosed(Clock::now() + 10s).has_value());
    EXPECT_TRUE(WaitForLog("not in the allowed addresses"));
}

// 64 idle connections, the most admitted, lock no station program out:
// the newcomer (the real rigctl) gets in, and the connection idle longest
// that holds no key makes room for it. The keyer, idle longer still, stays.
TEST_F(ZorvanedTest, ASixtyFifthStationProgramGetsInInPlaceOfTheLongestIdle)
{
    StartUnit();
    StartServer();
    std::vector<LineSocket> clients;
    clients.push_back(Connect());
    ASSERT_EQ(Ask(clients.back(), "T 1"), "RPRT 0");
    for (int i = 1; i < 64; ++i) {
        clients.push_back(Connect());
        ASSERT_EQ(Ask(clients.back(), "t"), "1") << i; // admitted and answered
    }

    const testsupport::ProgramResult first = Rigctl({"t"});
    EXPECT_EQ(first.out, "1\n") << first.err;
    EXPECT_TRUE(clients[1].ReadUntilClosed(Clock::now() + 10s).has_value());
    EXPECT_TRUE(WaitForLog("64 connections open: closing 127.0.0.1:")) << server->OutputSoFar();
    // The limit is reached again, and the next idle longest makes room for
    // a program on the flrig port: both ports count alike.
    clients.push_back(Connect());
    ASSERT_EQ(Ask(clients.back(), "t"), "1");
    const testsupport::ProgramResult second = Rigctl({"t"}, 4);
    EXPECT_EQ(second.out, "1\n") << second.err;
    EXPECT_TRUE(clients[2].ReadUntilClosed(Clock::now() + 10s).has_value());

    EXPECT_EQ(Ask(clients[0], "t"), "1"); // the keyer, never closed to make room
    for (std::size_t i = 3; i < clients.size(); ++i)
        EXPECT_EQ(Ask(clients[i], "t"), "1") << i;
    EXPECT_EQ(Ask(clients[0], "T 0"), "RPRT 0");
}

// Only a request served counts as activity for the eviction: connections
// that send nothing but blank and comment lines on the rigctl port, or
// requests the flrig port refuses, are closed to make room before a station
// program that polled more recently than they connected.
class ZorvanedEvictionTest : public ZorvanedTest {
protected:
    void CheckHogsGoFirst(bool onFlrig)
    {
        StartUnit();
        StartServer();
        LineSocket poller = Connect();
        std::vector<LineSocket> lineHogs;
        std::vector<std::unique_ptr<servertest::HttpClient>> webHogs;
        // 62 hogs, then one more client that asks a real question last.
        for (int i = 0; i < 62; ++i) {
            if (onFlrig) {
                webHogs.push_back(std::make_unique<servertest::HttpClient>(flrigPort));
                ASSERT_TRUE(webHogs.back()->Connected()) << webHogs.back()->Error();
            } else {
                lineHogs.push_back(Connect());
            }
        }
        LineSocket last = Connect();
        ASSERT_EQ(Ask(last, "t"), "0"); // all 64 admitted
        ASSERT_EQ(Ask(poller, "f"), "14074000");
        for (std::size_t i = 0; i < 62; ++i) {
            if (onFlrig) {
                const std::optional<servertest::Response> refused =
                    webHogs[i]->Exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n\r\n");
                ASSERT_TRUE(refused.has_value()) << i;
                EXPECT_EQ(refused->result_int(), 405);
            } else {
                ASSERT_TRUE(lineHogs[i].Send("\n# nothing\n\r\n   \n")) << i;
            }
        }
        // Answered after the server has taken the hogs' lines, sent before.
        ASSERT_EQ(Ask(last, "t"), "0");

        const testsupport::ProgramResult newcomer = Rigctl({"t"});
        EXPECT_EQ(newcomer.out, "0\n") << newcomer.err;
        EXPECT_EQ(Ask(poller, "f"), "14074000"); // not closed to make room
        if (onFlrig) {
            EXPECT_TRUE(webHogs[0]->EndedByServer());
        } else {
            EXPECT_TRUE(lineHogs[0].ReadUntilClosed(Clock::now() + 10s).has_value());
            EXPECT_TRUE(WaitForLog("): closed to make room for a newcomer")) << server->OutputSoFar();
        }
        EXPECT_EQ(Ask(last, "t"), "0");
    }
};

TEST_F(ZorvanedEvictionTest, BlankAndCommentLinesAreNoActivity)
{
    CheckHogsGoFirst(false);
}

TEST_F(ZorvanedEvictionTest, RequestsTheFlrigPortRefusesAreNoActivity)
{
    CheckHogsGoFirst(true);
}

// Under a low limit of open descriptors (ulimit -n), idle connections
// never take the last of them: the unit's port, opened for every
// exchange, can still be opened to switch the keyed unit back to RX.
struct DescriptorCase {
    std::string situation;
    unsigned long soft;
    unsigned long hard;
    std::string logLine; // said at start-up, empty: nothing said
};
TESTSUPPORT_PRINTS_SITUATION(DescriptorCase)

class DescriptorLimitTest : public ZorvanedTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorLimitTest, IdleConnectionsLeaveRoomToUnkey)
{
    const DescriptorCase& c = GetParam();
    StartUnit();
    StartServer({}, true, 0, c.soft, c.hard);
    if (!c.logLine.empty()) {
        EXPECT_TRUE(WaitForLog(c.logLine)) << server->OutputSoFar();
    }
    LineSocket keyer = Connect();
    ASSERT_EQ(Ask(keyer, "T 1"), "RPRT 0");
    ASSERT_EQ(unit->State(), 'T');
    // More than fit: each beyond the limit takes the place of the idlest.
    std::vector<LineSocket> idle;
    for (int i = 0; i < 80; ++i) {
        std::optional<LineSocket> socket = LineSocket::Connect(rigctlPort);
        ASSERT_TRUE(socket.has_value()) << i;
        idle.push_back(std::move(*socket));
    }
    // The last one in is admitted and answered.
    EXPECT_EQ(Ask(idle.back(), "t"), "1") << server->OutputSoFar();
    EXPECT_EQ(Ask(keyer, "T 0"), "RPRT 0") << server->OutputSoFar();
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(Ask(keyer, "t"), "0");
    EXPECT_EQ(server->OutputSoFar().find("Too many open files"), std::string::npos) << server->OutputSoFar();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DescriptorLimitTest,
    ::testing::Values(DescriptorCase{"soft and hard 30", 30, 30, "open files limited to 30 (ulimit -n): at most "},
                      DescriptorCase{"soft 30 raised to hard 256", 30, 256, ""}),
    testsupport::SituationName{});

TEST_F(ZorvanedTest, DescriptorLimitWithRoomForTooFewConnectionsIsExit2)
{
    StartUnit();
    testsupport::ChildOptions options;
    options.descriptorLimit = 16;
    const testsupport::ProgramResult result = testsupport::RunProgram(
        ZORVANED_PATH, {"--port", "Com3", "--listen", "127.0.0.1:0", "--flrig", "127.0.0.1:0", "--web", "off"}, options);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("open files limited to 16 (ulimit -n): room for "), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
}

// Enough requests, each a verbose line, to fill a stalled reader's pipe
// and the log's queue several times over.
constexpr int kManyRequests = 3000;

TEST_F(ZorvanedTest, StandardErrorNobodyReadsHoldsUpNothing)
{
    StartUnit();
    servertest::LogPipe log;
    StartServerLoggingTo(log);
    LineSocket socket = Connect();
    ASSERT_NO_FATAL_FAILURE(AskTheFrequency(socket, kManyRequests));
    ASSERT_EQ(Ask(socket, "T 1"), "RPRT 0");
    EXPECT_EQ(unit->State(), 'T');
    ASSERT_TRUE(server->Signal(SIGTERM));
    const testsupport::ProgramResult result = server->Finish(20s);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(unit->State(), 'R');
}

TEST_F(ZorvanedTest, StalledReaderIsToldWhatWasDroppedAndKeepsThePttLines)
{
    StartUnit();
    servertest::LogPipe log;
    StartServerLoggingTo(log);
    LineSocket socket = Connect();
    ASSERT_NO_FATAL_FAILURE(AskTheFrequency(socket, kManyRequests));
    ASSERT_EQ(Ask(socket, "T 1"), "RPRT 0");
    ASSERT_NO_FATAL_FAILURE(AskTheFrequency(socket, kManyRequests));
    ASSERT_EQ(Ask(socket, "T 0"), "RPRT 0");
    ASSERT_NO_FATAL_FAILURE(AskTheFrequency(socket, kManyRequests));
    // The reader reads again.
    ASSERT_TRUE(server->Signal(SIGTERM));
    ASSERT_TRUE(log.ReadToEnd(20s));
    EXPECT_EQ(server->Finish(20s).exitCode, 0);
    std::uint64_t dropped = 0;
    for (const std::string& line : log.Lines()) {
        const std::size_t at = line.find(" lines dropped");
        if (at != std::string::npos)
            dropped += std::stoull(line.substr(line.rfind(' ', at - 1) + 1));
    }
    EXPECT_GT(dropped, 0u) << log.All();
    for (const char* kept : {"asked TX (T 1): unit reported TX", "asked RX (T 0): unit reported RX", "stopping on SIGTERM"})
        EXPECT_NE(log.All().find(kept), std::string::npos) << kept;
}

// The server under systemd, its standard error the journal's stream, and
// one that only inherited a JOURNAL_STREAM naming another file.
struct JournalCase {
    const char* name;
    bool journal;
};

class JournalTest : public ZorvanedTest, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalTest, PrioritiesInTheJournalTimeStampsElsewhere)
{
    StartUnit();
    servertest::LogPipe log;
    struct stat other {};
    ASSERT_EQ(::stat("/dev/null", &other), 0);
    const std::string stream = GetParam().journal ? log.DeviceAndInode()
                                                  : std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino);
    StartServerLoggingTo(log, {"JOURNAL_STREAM=" + stream});
    {
        LineSocket keyer = Connect();
        ASSERT_EQ(Ask(keyer, "T 1"), "RPRT 0");
    } // gone without q: a fail-safe
    ASSERT_FALSE(log.LineContaining("went away without q", 10s).empty()) << log.All();
    LineSocket socket = Connect();
    ASSERT_TRUE(socket.Send(std::string(2048, 'f') + "\n")); // a refusal
    ASSERT_FALSE(log.LineContaining("; connection closed", 10s).empty()) << log.All();
    LineSocket keyer = Connect();
    ASSERT_EQ(Ask(keyer, "T 1"), "RPRT 0");
    ASSERT_TRUE(server->Signal(SIGTERM)); // and the shutdown's RX
    ASSERT_TRUE(log.ReadToEnd(20s));
    EXPECT_EQ(server->Finish(20s).exitCode, 0);

    // What journalctl -p shows: every fail-safe at warning or worse.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"asked TX (T 1): unit reported TX", "<6>"},
        {"PTT fail-safe: ", "<4>"},
        {"PTT shutdown: ", "<4>"},
        {"; connection closed", "<4>"},
        {"listening for rigctl", "<6>"},
        {": f", "<7>"},
    };
    std::size_t checked = 0;
    const std::regex stamped("^zorvaned: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z [^ ].*");
    const std::regex prefixed("^<[0-7]>[^ <].*");
    for (const std::string& line : log.Lines()) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(std::regex_match(line, GetParam().journal ? prefixed : stamped));
        if (!GetParam().journal)
            continue;
        for (const auto& [text, priority] : expected) {
            if (line.find(text) != std::string::npos) {
                EXPECT_EQ(line.substr(0, 3), priority);
                ++checked;
            }
        }
    }
    if (GetParam().journal) {
        EXPECT_GE(checked, expected.size()) << log.All();
    }
}

INSTANTIATE_TEST_SUITE_P(StandardError, JournalTest,
                         ::testing::Values(JournalCase{"IsTheJournal", true}, JournalCase{"IsAnotherFile", false}),
                         [](const ::testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.name); });

// In front of the transceiver's own rigctld (Hamlib's dummy), seen through
// a proxy that notes when each line crossed.
class ZorvanedUpstreamTest : public ZorvanedTest {
protected:
    void SetUp() override
    {
        ZorvanedTest::SetUp();
        ASSERT_EQ(rigctld.Start(), "");
        proxy = std::make_unique<servertest::RecordingProxy>(rigctld.Port());
    }

    servertest::RigctldProcess rigctld;
    std::unique_ptr<servertest::RecordingProxy> proxy;
};

TEST_F(ZorvanedUpstreamTest, KeysInOrderAndPassesTheRestThrough)
{
    StartUnit();
    StartServer({"--rig", "127.0.0.1:" + proxy->Port(), "--lead", "40", "--tail", "40"});
    ASSERT_TRUE(WaitForLog("upstream 127.0.0.1:" + proxy->Port() + " connected"));
    // Not ours: the dummy transceiver's own frequency and mode.
    EXPECT_EQ(Rigctl({"f"}).out, "145000000\n");
    EXPECT_EQ(Rigctl({"m"}).out, "FM\n15000\n");
    EXPECT_EQ(Rigctl({"f"}, 4).out, "145000000\n"); // over XML-RPC too, read from rigctld's bytes
    // \chk_vfo is ours: rigctld would keep an extended form for whatever
    // request of whichever client comes next on the shared connection.
    {
        LineSocket socket = Connect();
        EXPECT_EQ(Ask(socket, "+\\chk_vfo"), "ChkVFO: 0");
        EXPECT_EQ(Ask(socket, "f"), "145000000");
    }

    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    EXPECT_EQ(unit->State(), 'T');
    std::optional<LineSocket> direct = LineSocket::Connect(static_cast<std::uint16_t>(std::stoi(rigctld.Port())));
    ASSERT_TRUE(direct);
    EXPECT_EQ(Ask(*direct, "t"), "1"); // the transceiver is keyed too
    EXPECT_EQ(Rigctl({"T", "0"}).out, "");
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(Ask(*direct, "t"), "0");

    const std::vector<servertest::RecordingProxy::Line> wire = proxy->Lines();
    std::optional<Clock::time_point> keyed, unkeyAnswered;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i].toTarget && wire[i].text == "T 1" && !keyed)
            keyed = wire[i].at;
        if (wire[i].toTarget && wire[i].text == "T 0")
            for (std::size_t j = i + 1; j < wire.size() && !unkeyAnswered; ++j)
                if (!wire[j].toTarget)
                    unkeyAnswered = wire[j].at;
    }
    const auto unitTx = FrameTime("54");
    const auto unitRx = FrameTime("52");
    ASSERT_TRUE(keyed && unkeyAnswered && unitTx && unitRx);
    EXPECT_GE(*keyed - *unitTx, 40ms);
    EXPECT_GE(*unitRx - *unkeyAnswered, 40ms);
}

TEST_F(ZorvanedUpstreamTest, WithoutTheTransceiverKeyingIsRefused)
{
    StartUnit();
    StartServer({"--rig", "127.0.0.1:" + servertest::FreePort()});
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, "T 1"), "RPRT -6");
    EXPECT_EQ(Ask(socket, "f"), "RPRT -6");
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_FALSE(FrameTime("54")); // never asked for TX
}

// A rigctld that answers \chk_vfo itself while the transceiver behind it
// answers f with `silent` (nothing, an error, or a reset), until told to
// answer: the scripted fake, on a thread of its own beside the server.
class SilentTransceiver {
public:
    using Step = servertest::FakeUpstream::Step;

    explicit SilentTransceiver(std::vector<Step> silent)
        : m_fake(m_io, [this, silent = std::move(silent)](int, const std::string& line) {
            if (line == "\\chk_vfo")
                return std::vector<Step>{{0ms, "0\n"}};
            if (!m_answering)
                return line == "f" ? silent : std::vector<Step>{};
            if (line == "f")
                return std::vector<Step>{{0ms, servertest::kCheckFrequency}};
            if (line == "\\dump_state")
                return std::vector<Step>{{0ms, servertest::kCheckDumpState}};
            return std::vector<Step>{{0ms, "RPRT 0\n"}};
        })
        , m_port(m_fake.Port())
        , m_thread([this] { m_io.run(); })
    {
    }
    ~SilentTransceiver()
    {
        m_work.reset();
        m_io.stop();
        m_thread.join();
    }
    SilentTransceiver(const SilentTransceiver&) = delete;
    SilentTransceiver& operator=(const SilentTransceiver&) = delete;

    const std::string& Port() const { return m_port; }
    void Answer() { m_answering = true; }
    int Accepted()
    {
        std::packaged_task<int()> task([this] { return m_fake.Accepted(); });
        std::future<int> accepted = task.get_future();
        boost::asio::post(m_io, [&task] { task(); });
        return accepted.get();
    }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work =
        boost::asio::make_work_guard(m_io);
    std::atomic<bool> m_answering{false};
    servertest::FakeUpstream m_fake;
    std::string m_port;
    std::thread m_thread;
};

struct SilentCase {
    const char* name;
    std::vector<SilentTransceiver::Step> frequency; // to the check's f
    std::string why;                                // as the log gives it
};

class ZorvanedSilentTransceiverTest : public ZorvanedTest, public ::testing::WithParamInterface<SilentCase> {};

// Until the transceiver answers, every PTT is refused and nothing else
// passes through either; the log says why once, with the likely causes,
// while the check is repeated; once it answers, keying works.
TEST_P(ZorvanedSilentTransceiverTest, EveryPttIsRefusedUntilItAnswers)
{
    const SilentCase& c = GetParam();
    StartUnit();
    SilentTransceiver transceiver(c.frequency);
    const std::string label = "upstream 127.0.0.1:" + transceiver.Port();
    StartServer({"--rig", "127.0.0.1:" + transceiver.Port()});
    const std::string said = label + ": rigctld runs but the transceiver does not answer (" + c.why +
                             "); likely a wrong device or speed, the radio off, or its cable; every PTT is refused "
                             "until it answers";
    ASSERT_TRUE(WaitForLog(said, 30s)) << server->OutputSoFar();

    // rigctl's open asks f, refused as for a link that is down: it gives up
    // before its T.
    const testsupport::ProgramResult keyed = Rigctl({"T", "1"});
    EXPECT_EQ(keyed.exitCode, 2);
    EXPECT_NE(keyed.err.find("rig_open: error"), std::string::npos) << keyed.out << keyed.err;
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, "T 1"), "RPRT -6");
    EXPECT_EQ(Ask(socket, "f"), "RPRT -6"); // passed through: refused too
    // The second failed check: said with --verbose only.
    ASSERT_TRUE(WaitForLog(label + ": check failed (" + c.why + "); closed, next attempt in 4 s", 60s))
        << server->OutputSoFar();
    EXPECT_GE(transceiver.Accepted(), 2);
    EXPECT_EQ(Ask(socket, "T 1"), "RPRT -6");
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_FALSE(FrameTime("54")); // never asked for TX
    const std::string& output = server->OutputSoFar();
    std::size_t saidTimes = 0;
    for (std::size_t at = output.find(said); at != std::string::npos; at = output.find(said, at + 1))
        ++saidTimes;
    EXPECT_EQ(saidTimes, 1u) << output;
    EXPECT_EQ(output.find(label + " connected"), std::string::npos) << output;

    transceiver.Answer();
    ASSERT_TRUE(WaitForLog(label + " connected", 60s)) << server->OutputSoFar();
    EXPECT_EQ(Ask(socket, "T 1"), "RPRT 0");
    EXPECT_EQ(unit->State(), 'T');
    EXPECT_EQ(Ask(socket, "T 0"), "RPRT 0");
    EXPECT_EQ(unit->State(), 'R');
}

INSTANTIATE_TEST_SUITE_P(
    Zorvaned, ZorvanedSilentTransceiverTest,
    ::testing::Values(SilentCase{"FrequencyNeverAnswered", {}, "f: no answer within 5 s"},
                      SilentCase{"FrequencyTimedOut", {{0ms, "RPRT -5\n"}}, "f: RPRT -5"},
                      SilentCase{"FrequencyIoError", {{0ms, "RPRT -6\n"}}, "f: RPRT -6"},
                      SilentCase{"ResetAtFrequency", {{0ms, "", true}}, "f: closed by the upstream"}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A server killed while keyed leaves its key record; the next one on the
// same port finds it and unkeys at once, the transceiver first.
TEST_F(ZorvanedUpstreamTest, AfterSigkillTheNextServerUnkeysInOrder)
{
    StartUnit();
    const std::string runtime = ports.Root() + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const std::string port = servertest::FreePort();
    const std::vector<std::string> arguments{"--port", "Com3", "--listen", "127.0.0.1:" + port, "--flrig", "off",
                                             "--web", "off", "--verbose", "--rig", "127.0.0.1:" + proxy->Port()};
    testsupport::ChildOptions options;
    options.err = testsupport::Stream::AsOutput;
    options.endsWithThisProcess = true;
    options.endGrace = 5s;
    options.extraEnvironment = {"XDG_RUNTIME_DIR=" + runtime};
    rigctlPort = static_cast<std::uint16_t>(std::stoi(port));

    server = std::make_unique<testsupport::RunningProgram>(ZORVANED_PATH, arguments, options);
    ASSERT_TRUE(WaitForLog("confirmed T 0: unkeyed at the start")) << server->OutputSoFar();
    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    ASSERT_EQ(unit->State(), 'T');
    const std::string record = runtime + "/zorvane/zorvaned-" + port + ".keyed";
    EXPECT_EQ(::access(record.c_str(), F_OK), 0) << server->OutputSoFar();
    ASSERT_TRUE(server->Signal(SIGKILL));
    ASSERT_TRUE(server->WaitFor(10s).has_value());
    std::optional<LineSocket> direct = LineSocket::Connect(static_cast<std::uint16_t>(std::stoi(rigctld.Port())));
    ASSERT_TRUE(direct);
    EXPECT_EQ(Ask(*direct, "t"), "1"); // the kill left both keyed
    EXPECT_EQ(unit->State(), 'T');

    const std::size_t before = proxy->Lines().size();
    server = std::make_unique<testsupport::RunningProgram>(ZORVANED_PATH, arguments, options);
    ASSERT_TRUE(WaitUntil([this] { return unit->State() == 'R'; })) << server->OutputSoFar();
    EXPECT_TRUE(WaitForLog("the server before this one keyed the transceiver")) << server->OutputSoFar();
    EXPECT_EQ(Ask(*direct, "t"), "0");
    // T 0 confirmed before the unit's RX.
    const std::vector<servertest::RecordingProxy::Line> wire = proxy->Lines();
    std::optional<Clock::time_point> confirmed;
    for (std::size_t i = before; i < wire.size() && !confirmed; ++i)
        if (wire[i].toTarget && wire[i].text == "T 0")
            for (std::size_t j = i + 1; j < wire.size() && !confirmed; ++j)
                if (!wire[j].toTarget && wire[j].text == "RPRT 0")
                    confirmed = wire[j].at;
    std::optional<Clock::time_point> rx;
    {
        std::lock_guard lock(m_framesMutex);
        for (const auto& [at, line] : m_frames)
            if (line.rfind("frame FA 52", 0) == 0)
                rx = at;
    }
    ASSERT_TRUE(confirmed && rx);
    EXPECT_GT(*rx, *confirmed);
    ASSERT_TRUE(WaitUntil([&record] { return ::access(record.c_str(), F_OK) != 0; })) << server->OutputSoFar();
}

// The transceiver keyed from elsewhere (its own PTT, a TUNE button,
// another CAT program): the unit goes to TX at once, and back once the
// transceiver reports RX again.
TEST_F(ZorvanedUpstreamTest, TransceiverKeyedElsewherePutsTheUnitInTx)
{
    StartUnit();
    StartServer({"--rig", "127.0.0.1:" + proxy->Port()});
    ASSERT_TRUE(WaitForLog("confirmed T 0: unkeyed at the start")) << server->OutputSoFar();
    std::optional<LineSocket> direct = LineSocket::Connect(static_cast<std::uint16_t>(std::stoi(rigctld.Port())));
    ASSERT_TRUE(direct);
    EXPECT_EQ(Ask(*direct, "T 1"), "RPRT 0");
    ASSERT_TRUE(WaitUntil([this] { return unit->State() == 'T'; })) << server->OutputSoFar();
    EXPECT_TRUE(WaitForLog("that no client asked for: switching the unit to TX at once")) << server->OutputSoFar();
    EXPECT_EQ(Ask(*direct, "T 0"), "RPRT 0");
    ASSERT_TRUE(WaitUntil([this] { return unit->State() == 'R'; })) << server->OutputSoFar();
}

} // namespace

namespace {

// rigctld with --vfo wants a VFO on every command: a bare T 1 would go
// unanswered while the relays closed. The server refuses such an upstream
// and never switches the unit for it.
TEST_F(ZorvanedTest, ARigctldWithVfoIsRefusedAndTheRelaysStayInRx)
{
    servertest::RigctldProcess rigctld("0", servertest::RigctldProcess::Ptt::Rig, {"--vfo"});
    ASSERT_EQ(rigctld.Start(), "");
    StartUnit();
    StartServer({"--rig", "127.0.0.1:" + rigctld.Port()});
    EXPECT_TRUE(WaitForLog("runs rigctld with --vfo")) << server->OutputSoFar();
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, "T 1"), "RPRT -6");
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_FALSE(FrameTime("54").has_value()) << "the unit was sent TX";
}

} // namespace

namespace {

// The process still runs: its /proc entry is there, it is no zombie, and
// it started when the one asked about did (not a later one with its id).
std::string StartTime(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos)
        return "";
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    std::vector<std::string> rest; // from the state on: field 3 is rest[0]
    while (fields >> field)
        rest.push_back(field);
    if (rest.size() < 20 || rest[0] == "Z" || rest[0] == "X")
        return "";
    return rest[19];
}

// The server's children, as the kernel lists those of its main thread,
// which forks them.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    pid_t child = 0;
    while (list >> child)
        children.push_back(child);
    return children;
}

// zorvaned running Hamlib's dummy rig as its child (--rig-model 1),
// keyed by the real rigctl.
class ZorvanedRigChildTest : public ZorvanedTest {
protected:
    void StartWithChild(std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments{"--rig-model", "1", "--rig-device", "/dev/null"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        StartServer(arguments);
        if (HasFatalFailure())
            return;
        const std::string started = server->LineContaining("started rigctld (process ", 10s);
        childPort = PortAfter(started, ") on 127.0.0.1:");
        ASSERT_NE(childPort, 0) << server->OutputSoFar();
        ASSERT_TRUE(WaitForLog("upstream 127.0.0.1:" + std::to_string(childPort) + " connected"))
            << server->OutputSoFar();
        ASSERT_TRUE(WaitUntil([this] { return ChildrenOf(server->Pid()).size() == 1; })) << server->OutputSoFar();
        child = ChildrenOf(server->Pid()).front();
        childStart = StartTime(child);
        ASSERT_NE(childStart, "");
    }

    // The child, straight on its port.
    std::optional<LineSocket> Direct() { return LineSocket::Connect(childPort); }

    // Until the child that ran has gone; no bound: a child left running is
    // the fault, and the test's own time-out catches it.
    void ExpectChildGone()
    {
        while (StartTime(child) == childStart)
            std::this_thread::sleep_for(10ms);
    }

    std::uint16_t childPort = 0;
    pid_t child = 0;
    std::string childStart;
};

TEST_F(ZorvanedRigChildTest, KeysTheUnitFirstAndUnkeysTheTransceiverFirst)
{
    // What the dummy rig says of its PTT at the moment the unit is told
    // TX or RX, asked from the unit's thread before it answers: the
    // transceiver must be unkeyed at both.
    std::mutex mutex;
    std::optional<LineSocket> probe;
    std::vector<std::string> pttAtUnitSwitch;
    StartUnit();
    unit->SetTrace([&](const std::string& line) {
        std::lock_guard lock(mutex);
        if (probe && (line.rfind("frame FA 54", 0) == 0 || line.rfind("frame FA 52", 0) == 0))
            pttAtUnitSwitch.push_back(line.substr(0, 11) + " t=" + Ask(*probe, "t"));
    });
    StartWithChild({"--lead", "40", "--tail", "40"});
    {
        std::lock_guard lock(mutex);
        probe = Direct();
        ASSERT_TRUE(probe);
    }
    std::optional<LineSocket> direct = Direct();
    ASSERT_TRUE(direct);

    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    EXPECT_EQ(unit->State(), 'T');
    EXPECT_EQ(Ask(*direct, "t"), "1");
    EXPECT_EQ(Rigctl({"t"}).out, "1\n");
    EXPECT_EQ(Rigctl({"T", "0"}).out, "");
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(Ask(*direct, "t"), "0");

    std::lock_guard lock(mutex);
    const auto seen = [&pttAtUnitSwitch](const std::string& text) {
        return std::find(pttAtUnitSwitch.begin(), pttAtUnitSwitch.end(), text) != pttAtUnitSwitch.end();
    };
    EXPECT_TRUE(seen("frame FA 54 t=0") && seen("frame FA 52 t=0")) << ::testing::PrintToString(pttAtUnitSwitch);
    for (const std::string& at : pttAtUnitSwitch)
        EXPECT_TRUE(at.ends_with(" t=0")) << "the transceiver was keyed while the unit switched: " << at;
}

TEST_F(ZorvanedRigChildTest, PassesTheRestThroughToTheChild)
{
    StartUnit();
    StartWithChild();
    EXPECT_EQ(Rigctl({"f"}).out, "145000000\n"); // the dummy rig's, not the virtual one's
    EXPECT_EQ(Rigctl({"F", "7074000"}).out, "");
    EXPECT_EQ(Rigctl({"f"}).out, "7074000\n");
    std::optional<LineSocket> direct = Direct();
    ASSERT_TRUE(direct);
    EXPECT_EQ(Ask(*direct, "f"), "7074000");
    EXPECT_EQ(Rigctl({"m"}).out, "FM\n15000\n");
}

TEST_F(ZorvanedRigChildTest, AChildKilledIsStartedAgainAndTheLogSaysWhy)
{
    StartUnit();
    StartWithChild();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_TRUE(WaitForLog("rigctld (process " + std::to_string(child) +
                           ") killed by signal 9 (SIGKILL); starting it again in 1 s"))
        << server->OutputSoFar();
    ASSERT_TRUE(WaitUntil([this] {
        const std::vector<pid_t> now = ChildrenOf(server->Pid());
        return now.size() == 1 && now.front() != child;
    }, 30s)) << server->OutputSoFar();
    // Through the new one: the frequency set before is the dummy rig's
    // default again, and PTT keys it.
    ASSERT_TRUE(WaitUntil([this] { return Rigctl({"f"}).out == "145000000\n"; }, 30s)) << server->OutputSoFar();
    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    std::optional<LineSocket> direct = Direct();
    ASSERT_TRUE(direct);
    EXPECT_EQ(Ask(*direct, "t"), "1");
    EXPECT_EQ(Rigctl({"T", "0"}).out, "");
    EXPECT_EQ(Ask(*direct, "t"), "0");
    EXPECT_EQ(unit->State(), 'R');
}

class RigChildEndTest : public ZorvanedRigChildTest, public ::testing::WithParamInterface<int> {};

TEST_P(RigChildEndTest, NoChildIsLeftAfterTheServerEnds)
{
    StartUnit();
    StartWithChild();
    ASSERT_TRUE(server->Signal(GetParam()));
    const testsupport::ProgramResult result = server->Finish(30s);
    ExpectChildGone();
    if (GetParam() == SIGTERM) {
        EXPECT_EQ(result.exitCode, 0) << result.out;
        const std::size_t stopped = result.out.find("rigctld (process " + std::to_string(child) + ") stopped");
        EXPECT_NE(stopped, std::string::npos) << result.out;
        EXPECT_LT(result.out.find("stopping on SIGTERM"), stopped) << result.out;
    } else {
        EXPECT_EQ(result.signal, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, RigChildEndTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Sigterm" : "Sigkill");
                         });

// The server keyed while it is told to stop: the transceiver is unkeyed
// through the child before the child is stopped.
TEST_F(ZorvanedRigChildTest, AtSigtermTheTransceiverIsUnkeyedBeforeTheChildStops)
{
    StartUnit();
    StartWithChild();
    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    std::optional<LineSocket> direct = Direct();
    ASSERT_TRUE(direct);
    ASSERT_EQ(Ask(*direct, "t"), "1");
    ASSERT_TRUE(server->Signal(SIGTERM));
    const testsupport::ProgramResult result = server->Finish(30s);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(unit->State(), 'R');
    const std::size_t unkeyed = result.out.find("T 0", result.out.find("stopping on SIGTERM"));
    const std::size_t stopped = result.out.find("rigctld (process " + std::to_string(child) + ") stopped");
    ASSERT_NE(stopped, std::string::npos) << result.out;
    EXPECT_LT(unkeyed, stopped) << result.out;
    EXPECT_EQ(result.out.find("rigctld did not end"), std::string::npos) << result.out;
    ExpectChildGone();
}

// A child that keeps ending has a back-off longer than the time the
// server tries to unkey at a stop. Ended once more while the transceiver
// is keyed, and the server told to stop at the same moment (as a service
// manager that signals every process of the service would do): the next
// one is started at once and carries the T 0, before the unit goes to RX.
TEST_F(ZorvanedRigChildTest, AChildEndedAtAStopIsStartedAtOnceForTheUnkey)
{
    StartUnit();
    StartWithChild();
    // Ended three times in a row: 1 s, 2 s, 4 s; the next wait is 8 s.
    const std::string connected = "upstream 127.0.0.1:" + std::to_string(childPort) + " connected";
    const auto connections = [&] {
        server->LineContaining("\x01 never logged", 20ms); // reads what has come
        std::size_t count = 0;
        for (std::size_t at = server->OutputSoFar().find(connected); at != std::string::npos;
             at = server->OutputSoFar().find(connected, at + 1))
            ++count;
        return count;
    };
    std::size_t runs = 1;
    for (const char* wait : {"1 s", "2 s", "4 s"}) {
        const pid_t now = ChildrenOf(server->Pid()).front();
        ASSERT_EQ(::kill(now, SIGKILL), 0);
        ASSERT_TRUE(WaitForLog("rigctld (process " + std::to_string(now) +
                               ") killed by signal 9 (SIGKILL); starting it again in " + wait))
            << server->OutputSoFar();
        ++runs;
        ASSERT_TRUE(WaitUntil([&] { return connections() == runs && ChildrenOf(server->Pid()).size() == 1; }, 30s))
            << server->OutputSoFar();
    }
    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    ASSERT_EQ(unit->State(), 'T');
    const pid_t last = ChildrenOf(server->Pid()).front();
    ASSERT_EQ(::kill(last, SIGKILL), 0);
    ASSERT_TRUE(server->Signal(SIGTERM));
    const testsupport::ProgramResult result = server->Finish(30s);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find("the transceiver confirmed T 0"), std::string::npos) << result.out;
    EXPECT_EQ(unit->State(), 'R');
}

TEST_F(ZorvanedRigChildTest, WithPttNoneNoTIsSentAndTheUnitIsKeyedAlone)
{
    StartUnit();
    StartWithChild({"--rig-ptt", "NONE"});
    // rigctld -P NONE refuses T itself (RPRT -1): a T passed on to it
    // would fail the key.
    std::optional<LineSocket> direct = Direct();
    ASSERT_TRUE(direct);
    EXPECT_EQ(Ask(*direct, "T 1"), "RPRT -1");
    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    EXPECT_EQ(unit->State(), 'T');
    EXPECT_EQ(Rigctl({"t"}).out, "1\n"); // the unit's key
    EXPECT_EQ(Rigctl({"f"}).out, "145000000\n"); // the rest still goes to the transceiver
    EXPECT_EQ(Rigctl({"T", "0"}).out, "");
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(server->OutputSoFar().find("transceiver 127.0.0.1:"), std::string::npos) << server->OutputSoFar();
}

TEST_F(ZorvanedTest, RigctldMissingFromPathIsExit2NamingThePackage)
{
    StartUnit();
    const std::string empty = ports.Root() + "/bin";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    const testsupport::ProgramResult result = testsupport::RunProgram(
        ZORVANED_PATH,
        {"--port", "Com3", "--listen", "127.0.0.1:0", "--flrig", "off", "--web", "off", "--rig-model", "1",
         "--rig-device", "/dev/null"},
        20s, {"PATH=" + empty});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("no rigctld on PATH"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("libhamlib-utils"), std::string::npos) << result.err;
}

// A PATH with an empty entry, as a shell takes for the working folder: a
// rigctld there is not run, and with no other the server says so.
TEST_F(ZorvanedTest, ARigctldInTheWorkingFolderIsNotRunForAnEmptyPathEntry)
{
    StartUnit();
    const std::string here = ports.Root() + "/here";
    ASSERT_EQ(::mkdir(here.c_str(), 0700), 0);
    const std::string ran = here + "/rigctld.ran";
    {
        std::ofstream script(here + "/rigctld");
        script << "#!/bin/sh\n: > \"" << ran << "\"\nexec " ZORVANE_RIGCTLD " \"$@\"\n";
    }
    ASSERT_EQ(::chmod((here + "/rigctld").c_str(), 0700), 0);
    char* before = ::getcwd(nullptr, 0);
    ASSERT_NE(before, nullptr);
    const std::string saved = before;
    std::free(before);
    ASSERT_EQ(::chdir(here.c_str()), 0);
    const testsupport::ProgramResult result = testsupport::RunProgram(
        ZORVANED_PATH,
        {"--port", "Com3", "--listen", "127.0.0.1:0", "--flrig", "off", "--web", "off", "--rig-model", "1",
         "--rig-device", "/dev/null"},
        20s, {"PATH=:"});
    ASSERT_EQ(::chdir(saved.c_str()), 0);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("no rigctld on PATH"), std::string::npos) << result.err;
    EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "the working folder's rigctld ran";
}

TEST_F(ZorvanedTest, AModelRigctldRefusesIsExit2InItsOwnWords)
{
    StartUnit();
    const testsupport::ProgramResult result = testsupport::RunProgram(
        ZORVANED_PATH,
        {"--port", "Com3", "--listen", "127.0.0.1:0", "--flrig", "off", "--web", "off", "--rig-model", "999999",
         "--rig-device", "/dev/null"},
        30s);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("rigctld: Unknown rig num 999999, or initialization error."), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("rigctld: Please check with --list option."), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("exited with status 2"), std::string::npos) << result.err;
    EXPECT_EQ(unit->State(), 'R');
}

// A -C list longer than rigctld takes: it says so and exits 1 at once.
// That is its arguments refused, not a port it could not bind: exit 2 in
// its own words, not a new port and a back-off without end.
TEST_F(ZorvanedTest, AConfigurationRigctldRefusesIsExit2InItsOwnWords)
{
    StartUnit();
    const testsupport::ProgramResult result = testsupport::RunProgram(
        ZORVANED_PATH,
        {"--port", "Com3", "--listen", "127.0.0.1:0", "--flrig", "off", "--web", "off", "--rig-model", "1",
         "--rig-device", "/dev/null", "--rig-conf", "rig_pathname=" + std::string(1200, 'a')},
        30s);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("rigctld: Length of conf_parms exceeds internal maximum"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("seems taken"), std::string::npos) << result.err;
    EXPECT_EQ(unit->State(), 'R');
}

// A rigctld that cannot bind its port exits 1 and says nothing: a
// stand-in on PATH does that on its first run, then runs the real one.
TEST_F(ZorvanedTest, ARigctldThatCannotBindIsStartedOnAnotherPort)
{
    const std::string bin = ports.Root() + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    {
        std::ofstream script(bin + "/rigctld");
        script << "#!/bin/sh\n"
                  "if [ ! -e \"$0.ran\" ]; then : > \"$0.ran\"; exit 1; fi\n"
                  "exec " ZORVANE_RIGCTLD " \"$@\"\n";
    }
    ASSERT_EQ(::chmod((bin + "/rigctld").c_str(), 0700), 0);
    StartUnit();
    const std::vector<std::string> arguments{"--port", "Com3", "--listen", "127.0.0.1:0", "--flrig", "off", "--web",
                                             "off", "--rig-model", "1", "--rig-device", "/dev/null"};
    testsupport::ChildOptions options;
    options.err = testsupport::Stream::AsOutput;
    options.endsWithThisProcess = true;
    options.endGrace = 5s;
    options.extraEnvironment = {"PATH=" + bin + ":/usr/bin:/bin"};
    server = std::make_unique<testsupport::RunningProgram>(ZORVANED_PATH, arguments, options);
    const std::string first = server->LineContaining("started rigctld (process ", 10s);
    const std::uint16_t firstPort = PortAfter(first, ") on 127.0.0.1:");
    ASSERT_NE(firstPort, 0) << server->OutputSoFar();
    ASSERT_TRUE(WaitForLog("exited with status 1 before it took a connection: port " + std::to_string(firstPort) +
                           " seems taken; starting it again on another port"))
        << server->OutputSoFar();
    std::size_t again = std::string::npos;
    ASSERT_TRUE(WaitUntil([&] {
        server->LineContaining("\x01 read on", 20ms);
        const std::string& log = server->OutputSoFar();
        again = log.find("started rigctld (process ", log.find("seems taken"));
        return again != std::string::npos && log.find('\n', again) != std::string::npos;
    })) << server->OutputSoFar();
    const std::uint16_t secondPort = PortAfter(server->OutputSoFar().substr(again), ") on 127.0.0.1:");
    EXPECT_NE(secondPort, firstPort);
    ASSERT_TRUE(WaitForLog("upstream 127.0.0.1:" + std::to_string(secondPort) + " connected")) << server->OutputSoFar();
    rigctlPort = PortAfter(server->OutputSoFar(), "listening for rigctl on 127.0.0.1:");
    ASSERT_NE(rigctlPort, 0);
    EXPECT_EQ(Rigctl({"f"}).out, "145000000\n") << server->OutputSoFar();
}

} // namespace
