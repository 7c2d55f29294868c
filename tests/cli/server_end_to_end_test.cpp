// zorvane-ctl through a real zorvaned on a simulated unit, each test with
// a runtime directory of its own: rx, tx and state as the server's
// requests (its log names the client), the goodbye that keeps tx keyed,
// --direct and --port of another port beside it, watch --json seeing a key
// from Hamlib's real rigctl, and the forced RX.
#include "tests/cli/ctl_fixture.h"

#include <csignal>

#include <nlohmann/json.hpp>

#ifndef ZORVANED_PATH
#error "ZORVANED_PATH must name the built zorvaned"
#endif
#ifndef ZORVANE_RIGCTL
#error "ZORVANE_RIGCTL must name Hamlib's rigctl"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint8_t kLead = 0xFA, R = 'R', T = 'T', S = 'S', U = 0x55;
const std::string kRigctlPrefix = "listening for rigctl on 127.0.0.1:";

class EndToEndTest : public CtlTest {
protected:
    void SetUp() override
    {
        CtlTest::SetUp();
        unit = &StartUnit(3);
    }

    // zorvaned on Com3, its control socket at the default path of this
    // test's runtime directory. No idle polls unless asked: a test that
    // works the port directly beside the server must not meet one of its
    // cycles there.
    void StartServer(std::vector<std::string> extra = {"--poll", "0"})
    {
        std::vector<std::string> arguments{"--port", "Com3", "--listen", "127.0.0.1:0", "--flrig", "off", "--web", "off", "--verbose"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        testsupport::ChildOptions options;
        options.err = testsupport::Stream::AsOutput;
        options.endsWithThisProcess = true;
        options.endGrace = 5s;
        options.onlyKeptDescriptors = true;
        server = std::make_unique<testsupport::RunningProgram>(ZORVANED_PATH, arguments, options);
        ASSERT_TRUE(server->Failure().empty()) << server->Failure();
        const std::string line = server->LineContaining(kRigctlPrefix, 10s);
        ASSERT_FALSE(line.empty()) << server->OutputSoFar();
        rigctlPort = std::stoi(line.substr(line.find(kRigctlPrefix) + kRigctlPrefix.size()));
        ASSERT_NE(server->OutputSoFar().find("listening for control on " + SocketPath()), std::string::npos)
            << server->OutputSoFar();
    }

    std::string SocketPath() const { return RuntimeDirectory() + "/zorvane/zorvaned.socket"; }

    // zorvane-ctl run to its end, with its process id, which names it in
    // the server's log.
    testsupport::ProgramResult CtlNamed(const std::vector<std::string>& arguments, pid_t* pid)
    {
        testsupport::RunningProgram ctl(ZORVANE_CTL_PATH, arguments);
        *pid = ctl.Pid();
        testsupport::ProgramResult result = ctl.Finish();
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    static std::string ClientName(pid_t pid) { return "zorvane-ctl[" + std::to_string(pid) + "]"; }

    testsupport::ProgramResult Rigctl(const std::vector<std::string>& command)
    {
        std::vector<std::string> arguments{"-m", "2", "-r", "127.0.0.1:" + std::to_string(rigctlPort)};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return testsupport::RunProgram(ZORVANE_RIGCTL, arguments, 30s);
    }

    bool Logged(const std::string& text) { return !server->LineContaining(text, 10s).empty(); }

    sim::SimulatedUnit* unit = nullptr;
    std::unique_ptr<testsupport::RunningProgram> server;
    int rigctlPort = 0;
};

TEST_F(EndToEndTest, TxStateAndRxGoThroughTheServerWhichNamesTheClient)
{
    StartServer();
    const std::vector<int> framesBefore = Bytes(unit->Received());

    pid_t pid = 0;
    const testsupport::ProgramResult keyed = CtlNamed({"tx"}, &pid);
    EXPECT_EQ(keyed.out, "TX\n");
    EXPECT_EQ(keyed.exitCode, 0);
    EXPECT_EQ(keyed.err, "");
    EXPECT_EQ(unit->State(), T);
    EXPECT_TRUE(Logged("PTT " + ClientName(pid) + " control asked TX")) << server->OutputSoFar();

    // The goodbye left the key: a client gone without one would have been
    // unkeyed at once, before this State cycle.
    const testsupport::ProgramResult state = CtlNamed({"state"}, &pid);
    EXPECT_EQ(state.out, "TX\n");
    EXPECT_EQ(state.exitCode, 0);
    EXPECT_EQ(unit->State(), T);

    const testsupport::ProgramResult unkeyed = CtlNamed({"rx"}, &pid);
    EXPECT_EQ(unkeyed.out, "RX\n");
    EXPECT_EQ(unkeyed.exitCode, 0);
    EXPECT_EQ(unkeyed.err, "");
    EXPECT_EQ(unit->State(), R);
    EXPECT_TRUE(Logged(ClientName(pid))) << server->OutputSoFar();

    // The server's own cycles: one frame each, as the direct way sends.
    std::vector<int> frames = Bytes(unit->Received());
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(framesBefore.size()));
    EXPECT_EQ(frames, (std::vector<int>{kLead, T, U, U, kLead, S, U, U, kLead, R, U, U}));
}

TEST_F(EndToEndTest, AUnitThatDoesNotAnswerShowsAsItDoesDirectly)
{
    sim::Behaviour silent;
    silent.silent = true;
    StartUnit(2, silent);
    const testsupport::ProgramResult direct = Ctl({"state", "--port", "Com2"});

    unit->SetBehaviour(silent);
    StartServer();
    const testsupport::ProgramResult through = Ctl({"state"});

    EXPECT_EQ(through.out, direct.out);
    EXPECT_EQ(through.exitCode, direct.exitCode);
    EXPECT_EQ(through.err, direct.err);
    EXPECT_EQ(through.err, "zorvane-ctl: Read length failed: RC=1 Bytes read=0\n");
}

TEST_F(EndToEndTest, DirectWorksThePortBesideTheServer)
{
    StartServer();
    ASSERT_EQ(Ctl({"state"}).out, "RX\n"); // the server has had its first cycles
    const int framesBefore = unit->FramesReceived();

    const testsupport::ProgramResult direct = Ctl({"tx", "--direct", "--port", "Com3"});
    EXPECT_EQ(direct.out, "TX\n");
    EXPECT_EQ(direct.exitCode, 0);
    EXPECT_EQ(unit->State(), T);
    EXPECT_EQ(unit->FramesReceived(), framesBefore + 1);

    // The server learns of it at its next cycle with the unit.
    EXPECT_EQ(Ctl({"state"}).out, "TX\n");
    EXPECT_EQ(Ctl({"rx", "--direct", "--port", "Com3"}).out, "RX\n");
}

TEST_F(EndToEndTest, APortOtherThanTheServersIsWorkedDirectly)
{
    sim::SimulatedUnit& other = StartUnit(5);
    StartServer();
    ASSERT_EQ(Ctl({"state"}).out, "RX\n");
    const int serverUnitFrames = unit->FramesReceived();

    const testsupport::ProgramResult result = Ctl({"tx", "--port", "Com5"});

    EXPECT_EQ(result.out, "TX\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(other.State(), T);
    EXPECT_EQ(Bytes(other.Received()), (std::vector<int>{kLead, T, U, U}));
    EXPECT_EQ(unit->FramesReceived(), serverUnitFrames);
    EXPECT_EQ(unit->State(), R);

    // Its own port by name goes through the server.
    EXPECT_EQ(Ctl({"tx", "--port", "Com3"}).out, "TX\n");
    EXPECT_EQ(unit->State(), T);
    EXPECT_EQ(other.FramesReceived(), 1);
}

TEST_F(EndToEndTest, WatchJsonSeesAKeyFromRigctl)
{
    StartServer({});
    testsupport::RunningProgram watch(ZORVANE_CTL_PATH, {"watch", "--json"});
    const json first = json::parse(watch.FirstLine(10s), nullptr, false);
    ASSERT_TRUE(first.is_object()) << watch.OutputSoFar();
    EXPECT_EQ(first["event"], "state");
    EXPECT_EQ(first["keyed"], nullptr);
    // Its port comes with the server's first cycle, which the first state
    // may precede.
    const json found = json::parse(watch.LineContaining(R"("port":3)", 10s), nullptr, false);
    ASSERT_TRUE(found.is_object()) << watch.OutputSoFar();
    EXPECT_EQ(found["port"], 3);

    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    const json keyed = json::parse(watch.LineContaining(R"("protocol":"rigctl")", 10s), nullptr, false);
    ASSERT_TRUE(keyed.is_object()) << watch.OutputSoFar();
    EXPECT_EQ(keyed["event"], "state");
    EXPECT_EQ(keyed["unit"], "TX");
    EXPECT_TRUE(keyed["keyed"]["by"].get<std::string>().starts_with("127.0.0.1:")) << keyed;

    EXPECT_EQ(Rigctl({"T", "0"}).out, "");
    ASSERT_TRUE(watch.Signal(SIGINT));
    const testsupport::ProgramResult result = watch.Finish();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Every line the server's object, one a line.
    std::size_t lines = 0;
    for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1, ++lines)
        EXPECT_TRUE(json::parse(result.out.substr(at, end - at), nullptr, false).contains("event"));
    EXPECT_GE(lines, 3u);
    EXPECT_TRUE(result.out.ends_with("\n"));
}

TEST_F(EndToEndTest, ForcedRxWithYesSwitchesTheUnitAndTheServerLogsIt)
{
    StartServer();
    ASSERT_EQ(Ctl({"tx"}).out, "TX\n");
    ASSERT_EQ(unit->State(), T);

    pid_t pid = 0;
    const testsupport::ProgramResult forced = CtlNamed({"rx", "--force", "--yes"}, &pid);

    EXPECT_EQ(forced.out, "RX\n");
    EXPECT_EQ(forced.exitCode, 0);
    EXPECT_EQ(forced.err, "");
    EXPECT_EQ(unit->State(), R);
    EXPECT_TRUE(Logged(ClientName(pid))) << server->OutputSoFar();
    EXPECT_TRUE(Logged("forced RX")) << server->OutputSoFar();
}

TEST_F(EndToEndTest, ScanRefusesAndPortsNamesTheServer)
{
    StartServer();
    ASSERT_EQ(Ctl({"state"}).out, "RX\n"); // the server knows its unit
    const int framesBefore = unit->FramesReceived();

    const testsupport::ProgramResult scan = Ctl({"scan"});
    EXPECT_EQ(scan.exitCode, 2);
    EXPECT_EQ(scan.err, "zorvane-ctl: zorvaned runs at " + SocketPath() +
                            " with its unit on Com3: a scan would race its cycles with the unit; state asks the "
                            "server, --direct scans anyway\n");
    EXPECT_EQ(unit->FramesReceived(), framesBefore);

    const testsupport::ProgramResult listing = Ctl({"ports"});
    EXPECT_EQ(listing.exitCode, 0);
    EXPECT_TRUE(listing.out.ends_with("\nzorvaned at " + SocketPath() + ": its unit on Com3\n")) << listing.out;
}

TEST_F(EndToEndTest, AfterTheServerEndsTheCommandsWorkDirectlyAgain)
{
    StartServer();
    ASSERT_EQ(Ctl({"tx"}).out, "TX\n");
    ASSERT_TRUE(server->Signal(SIGTERM));
    const testsupport::ProgramResult stopped = server->Finish();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out;
    const int framesBefore = unit->FramesReceived();

    const testsupport::ProgramResult result = Ctl({"rx"});
    EXPECT_EQ(result.out, "RX\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_GT(unit->FramesReceived(), framesBefore); // a scan, then the RX
    EXPECT_EQ(unit->State(), R);
}

} // namespace
