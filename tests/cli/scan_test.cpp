// The scan, alone and before a command, run as the real program.
#include "tests/cli/ctl_fixture.h"

namespace {

// Bytes as they travel on the port. A probe is kLead, kProbe and two zeros; a command is kLead,
// its letter and U twice.
constexpr std::uint8_t kLead = 0xFA, kProbe = 'x', R = 'R', T = 'T', U = 0x55;

TEST_F(CtlTest, ScanStopsAtTheFirstUnitThatAnswers)
{
    sim::SimulatedUnit& first = StartUnit(3);
    sim::SimulatedUnit& second = StartUnit(7);

    const testsupport::ProgramResult result = Ctl({"scan"});

    EXPECT_EQ(result.out, "Com3\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    // The comparison covers all that arrived, so a repeated probe or a command sent after it would
    // fail here too.
    EXPECT_EQ(Bytes(first.Received()), (std::vector<int>{kLead, kProbe, 0, 0}));
    EXPECT_TRUE(second.Received().empty()) << "the unit on Com7 was probed";
}

TEST_F(CtlTest, ScanPassesOverAPortThatAnswersWithoutTheProbeByte)
{
    sim::Behaviour garbage;
    garbage.garbage = true;
    sim::SimulatedUnit& wrong = StartUnit(2, garbage);
    StartUnit(6);

    const testsupport::ProgramResult result = Ctl({"scan"});

    EXPECT_EQ(result.out, "Com6\n");
    EXPECT_EQ(result.exitCode, 0);
    // One frame means the port was given up after its first wrong answer, not tried again.
    EXPECT_EQ(wrong.FramesReceived(), 1);
}

TEST_F(CtlTest, ScanWithNoUnitReportsComPortNotFound)
{
    const testsupport::ProgramResult result = Ctl({"scan"});

    EXPECT_EQ(result.err, "zorvane-ctl: Com port not found\n");
    EXPECT_EQ(result.out, "");
    // A scan on its own exits with 1 when nothing answers; a command whose scan fails prints the
    // same message but exits with 2.
    EXPECT_EQ(result.exitCode, 1);
}

TEST_F(CtlTest, ACommandWithoutPortScansFirst)
{
    sim::SimulatedUnit& unit = StartUnit(5);
    // A unit just started reports RX, so it is put in T first; otherwise the final State() would
    // hold even if the command did nothing.
    unit.SetState(T);

    const testsupport::ProgramResult result = Ctl({"rx"});

    EXPECT_EQ(result.out, "RX\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    // The probe comes first, then the command, both to the same unit.
    EXPECT_EQ(Bytes(unit.Received()), (std::vector<int>{kLead, kProbe, 0, 0, kLead, R, U, U}));
    EXPECT_EQ(unit.State(), R);
}

TEST_F(CtlTest, VerboseNamesThePortTheScanFound)
{
    StartUnit(12);

    const testsupport::ProgramResult result = Ctl({"state", "--verbose"});

    EXPECT_EQ(result.out, "RX\n");
    EXPECT_NE(result.err.find("zorvane-ctl: diagnostic: unit found on Com12\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.exitCode, 0);
}

TEST_F(CtlTest, ACommandWithoutPortAndNoUnitExits2)
{
    const testsupport::ProgramResult result = Ctl({"tx"});

    EXPECT_EQ(result.err, "zorvane-ctl: Com port not found\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 2);
}

} // namespace
