// rx, tx and state against simulated units, run as the real program: what
// it prints, what it sent, and its exit code.
#include "tests/cli/ctl_fixture.h"

#include <fstream>
#include <optional>

#include "link/SerialLink.h"
#include "tests/support/case_name.h"

namespace {

constexpr std::uint8_t kLead = 0xFA, R = 'R', T = 'T', S = 'S', U = 0x55;

// Each row starts a fresh unit, runs the program once against it, and states the whole visible
// outcome: text, exit code and the bytes on the line.
struct CommandCase {
    const char* situation;
    std::vector<std::string> arguments; // the unit is on com4
    std::uint8_t unitState;             // the state the unit starts in
    // Left empty, the unit runs with a default Behaviour and its reply follows its own state. The
    // rows that use FixedReply choose the reply bytes themselves, so the reply can disagree with
    // unitState.
    std::optional<sim::Behaviour> behaviour;
    std::string out;
    int exitCode;
    std::vector<int> sent;              // what the unit received
    std::string errContains;            // empty: nothing on standard error
};
TESTSUPPORT_PRINTS_SITUATION(CommandCase)

class CommandTest : public CtlTest, public ::testing::WithParamInterface<CommandCase> {};

// The unit must be answering on com4 before the program starts. Ctl returns after the program has
// ended, so the received bytes are read when no more can come from it.
TEST_P(CommandTest, PrintsTheReportedStateAndExitsAccordingly)
{
    const CommandCase& c = GetParam();
    sim::SimulatedUnit& unit = StartUnit(4, c.behaviour.value_or(sim::Behaviour{}));
    // StartUnit has already started the unit, so the state is set here, before Ctl sends the
    // request that depends on it.
    unit.SetState(c.unitState);

    const testsupport::ProgramResult result = Ctl(c.arguments);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitCode, c.exitCode);
    // An empty errContains demands an empty standard error, since searching for an empty string
    // would succeed on any text. Otherwise the expected text may stand anywhere in the output.
    if (c.errContains.empty())
        EXPECT_EQ(result.err, "");
    else
        EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
    EXPECT_EQ(Bytes(unit.Received()), c.sent);
}

// The whole frame expected for each command: lead byte, command letter, then U twice. They are
// vectors of int to match what Bytes returns, and they are compared whole, so a repeated or stray
// byte fails the row.
const std::vector<int> kRx{kLead, R, U, U}, kTx{kLead, T, U, U}, kState{kLead, S, U, U};

// The third reply byte decides the printed word, and the exit code depends on the command. For tx,
// the reply FA T R 00 prints RX and exits 1, because the unit did not reach transmit. For state,
// the reply FA S S 00 prints none yet exits 0, because any answer will do. In the last row the
// array holds R as its third byte, but just two bytes are sent, so rx sees no state and exits 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTest,
    ::testing::Values(
        CommandCase{"rx switches a transmitting unit to receive", {"rx", "--port", "Com4"}, T, {}, "RX\n", 0, kRx, ""},
        CommandCase{"tx switches a receiving unit to transmit", {"tx", "--port", "Com4"}, R, {}, "TX\n", 0, kTx, ""},
        CommandCase{"rx on a unit already in receive", {"rx", "--port", "Com4"}, R, {}, "RX\n", 0, kRx, ""},
        CommandCase{"state of a unit in receive", {"state", "--port", "Com4"}, R, {}, "RX\n", 0, kState, ""},
        CommandCase{"state of a unit in transmit", {"state", "--port", "Com4"}, T, {}, "TX\n", 0, kState, ""},
        CommandCase{"port name in lower case", {"state", "--port", "com4"}, T, {}, "TX\n", 0, kState, ""},
        CommandCase{"--port=COM4 before the command", {"--port=COM4", "tx"}, R, {}, "TX\n", 0, kTx, ""},
        CommandCase{"verbose names the port in its canonical form",
                    {"-v", "state", "--port", "cOm4"}, R, {}, "RX\n", 0, kState,
                    "zorvane-ctl: diagnostic: sending State to Com4"},
        CommandCase{"rx answered with state byte S", {"rx", "--port", "Com4"}, R,
                    FixedReply({kLead, R, S, 0}), "none\n", 1, kRx, ""},
        CommandCase{"tx answered with receive", {"tx", "--port", "Com4"}, R,
                    FixedReply({kLead, T, R, 0}), "RX\n", 1, kTx, ""},
        CommandCase{"rx answered with state byte 0x00", {"rx", "--port", "Com4"}, R,
                    FixedReply({kLead, R, 0x00, 0}), "none\n", 1, kRx, ""},
        CommandCase{"state answered with S is still an answer", {"state", "--port", "Com4"}, R,
                    FixedReply({kLead, S, S, 0}), "none\n", 0, kState, ""},
        CommandCase{"a reply that begins with 0xFF is an answer", {"state", "--port", "Com4"}, R,
                    FixedReply({0xFF, S, T, U}), "TX\n", 0, kState, ""},
        CommandCase{"a reply of 0xFF alone is an answer", {"state", "--port", "Com4"}, R,
                    FixedReply({0xFF, S, T, U}, 1), "none\n", 0, kState, ""},
        CommandCase{"a reply of two bytes leaves the state byte 0x00", {"state", "--port", "Com4"}, R,
                    FixedReply({kLead, S, T, 0}, 2), "none\n", 0, kState, ""},
        CommandCase{"rx with a reply of two bytes did not get receive", {"rx", "--port", "Com4"}, R,
                    FixedReply({kLead, R, R, 0}, 2), "none\n", 1, kRx, ""}),
    testsupport::SituationName{});

// For state any answer counts, so only the link can tell that none came.
TEST_F(CtlTest, AUnitThatDoesNotAnswerShowsTheReadMessage)
{
    // The default reply must be switched off before StartUnit, which takes the behaviour by value.
    sim::Behaviour silent;
    silent.silent = true;
    sim::SimulatedUnit& unit = StartUnit(2, silent);

    const testsupport::ProgramResult result = Ctl({"state", "--port", "Com2"});

    // Standard output says none, as it does for a one-byte reply in the table above, but here the
    // exit code is 1 and not 0. The message on standard error and the exit code are what set
    // silence apart from a short answer.
    EXPECT_EQ(result.err, "zorvane-ctl: Read length failed: RC=1 Bytes read=0\n");
    EXPECT_EQ(result.out, "none\n");
    EXPECT_EQ(result.exitCode, 1);
    // The request still went out in full, so the failure lies in the read and not in the write.
    EXPECT_EQ(Bytes(unit.Received()), (std::vector<int>{kLead, S, U, U}));
}

struct SetupCase {
    const char* situation;
    int port;
};
TESTSUPPORT_PRINTS_SITUATION(SetupCase)

class SetupFailedTest : public CtlTest, public ::testing::WithParamInterface<SetupCase> {
protected:
    // The base SetUp has to run first, because it checks that the private tree exists before files
    // and links are put into it. Com9 gets no entry at all, and the target of Com5 is never
    // created.
    void SetUp() override
    {
        CtlTest::SetUp();
        std::ofstream(Scratch("plain-file")) << "not a device\n";
        LinkPort(6, Scratch("plain-file"));
        LinkPort(5, Scratch("nothing-here"));
    }
};

// Exit code 2 keeps a port that could not be set up apart from the 1 of a unit that gave no or the
// wrong answer.
TEST_P(SetupFailedTest, ReportsSetupFailedAndExits2)
{
    const testsupport::ProgramResult result = Ctl({"rx", "--port", "Com" + std::to_string(GetParam().port)});

    EXPECT_EQ(result.err, "zorvane-ctl: Setup failed\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupFailedTest,
                         ::testing::Values(SetupCase{"no entry for the port", 9},
                                           SetupCase{"a link to a regular file", 6},
                                           SetupCase{"a dangling link", 5}),
                         [](const ::testing::TestParamInfo<SetupCase>& info) {
                             // Names the tests Com9, Com6 and Com5. GoogleTest needs these names
                             // to be unique, so two rows must not share a port.
                             return "Com" + std::to_string(info.param.port);
                         });

TEST_F(CtlTest, APortHeldByAnotherProgramCannotBeSetUp)
{
    sim::SimulatedUnit& unit = StartUnit(3);
    CSerialLink holder(CString("Com3"));
    // Without the port really held, the run below would prove nothing, so the test stops here if
    // Open fails. The holder stays open until the program has ended.
    ASSERT_TRUE(holder.Open());

    const testsupport::ProgramResult result = Ctl({"state", "--port", "Com3"});
    holder.Close();

    EXPECT_EQ(result.err, "zorvane-ctl: Setup failed\n");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(unit.Received().empty());
}

} // namespace
