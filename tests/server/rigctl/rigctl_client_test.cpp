// Hamlib's own client against the rigctld front end: "rigctl -m 2" (NET
// rigctl, what WSJT-X, JS8Call and fldigi use) opens with its whole
// sequence, runs one command and leaves with q, as it does against the
// real rigctld. rigctl exits 0 even when a command fails, so it is judged
// by what it prints and what reached the station.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/server/support/line_socket.h"
#include "tests/server/rigctl/rigctl_server_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

namespace {

using servertest::kPatience;
using servertest::RunningServer;
using servertest::FakeStation;

struct ClientCase {
    const char* situation;
    std::vector<std::string> command;
    std::string printed;
    // The command's request, after the open sequence; empty when rigctl
    // answers it from what the open sequence told it.
    std::string reachedStation;
    std::string pttAfter;
};
TESTSUPPORT_PRINTS_SITUATION(ClientCase)

// What rigctl 4.5.4 asks before every command.
const std::vector<std::string> kOpenSequence = {"chk_vfo",  "dump_state",    "get_vfo",  "get_freq",
                                                "get_freq", "get_split_vfo", "get_mode", "get_powerstat"};

class RigctlClient : public testing::TestWithParam<ClientCase> {};

TEST_P(RigctlClient, RunsItsCommandThroughTheStation)
{
    const ClientCase& c = GetParam();
    const std::string rigctl = ZORVANE_RIGCTL;
    ASSERT_EQ(servertest::RecordedDumpState().back(), "done");
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    // As a real station answers: later, on the server's thread.
    server.Station().SetTiming(FakeStation::Timing::Later);

    std::vector<std::string> arguments = {"-m", "2", "-r", "127.0.0.1:" + std::to_string(server.Endpoint().port())};
    arguments.insert(arguments.end(), c.command.begin(), c.command.end());
    const testsupport::ProgramResult result =
        testsupport::RunProgram(rigctl, arguments, std::chrono::duration_cast<std::chrono::milliseconds>(2 * kPatience));
    ASSERT_TRUE(result.failure.empty()) << result.failure;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.printed) << result.err;

    std::vector<std::string> expected = kOpenSequence;
    if (!c.reachedStation.empty())
        expected.push_back(c.reachedStation);
    EXPECT_EQ(server.Station().RequestNames(), expected);
    ASSERT_TRUE(server.Station().WaitGone(1, kPatience));
    EXPECT_TRUE(server.Station().GoneClients().at(0).orderly) << "rigctl left without q";
    // Leaving never unkeys.
    EXPECT_EQ(server.Station().Get().ptt, c.pttAfter);
}

INSTANTIATE_TEST_SUITE_P(Commands, RigctlClient,
                         testing::Values(ClientCase{"key", {"T", "1"}, "", "set_ptt 1", "1"},
                                         ClientCase{"key for data", {"T", "3"}, "", "set_ptt 3", "3"},
                                         ClientCase{"unkey", {"T", "0"}, "", "set_ptt 0", "0"},
                                         ClientCase{"ask the ptt", {"t"}, "0\n", "get_ptt", "0"},
                                         ClientCase{"power status", {"get_powerstat"}, "1\n", "get_powerstat", "0"},
                                         ClientCase{"frequency", {"f"}, "145000000\n", "", "0"},
                                         ClientCase{"set frequency", {"F", "14074000"}, "", "set_freq 14074000.000000", "0"},
                                         ClientCase{"mode", {"m"}, "FM\n15000\n", "", "0"},
                                         ClientCase{"vfo info",
                                                    {"get_vfo_info", "VFOA"},
                                                    "145000000\nFM\n15000\n0\n0\n",
                                                    "",
                                                    "0"}),
                         testsupport::SituationName{});

TEST(RigctlClientError, ReportsTheStationsRefusal)
{
    const std::string rigctl = ZORVANE_RIGCTL;
    RunningServer server;
    ASSERT_TRUE(server.Listening()) << server.ListenError();
    const testsupport::ProgramResult result = testsupport::RunProgram(
        rigctl, {"-m", "2", "-r", "127.0.0.1:" + std::to_string(server.Endpoint().port()), "T", "7"});
    ASSERT_TRUE(result.failure.empty()) << result.failure;
    EXPECT_EQ(result.exitCode, 0) << "rigctl 4.5.4 exits 0 when a command fails";
    EXPECT_NE(result.out.find("set_ptt: error = "), std::string::npos) << result.out;
    EXPECT_NE((result.out + result.err).find("Invalid parameter"), std::string::npos) << result.out << result.err;
    EXPECT_EQ(server.Station().Get().ptt, "0");
}

} // namespace
