// The virtual transceiver's answers, request by request: what a fresh one
// answers, what each set stores and what the gets then say, and the
// arguments it refuses, leaving its values as they were.
#include "server/station/VirtualRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

namespace rigctl = server::rigctl;
using server::VirtualRig;

// Fills the request by hand instead of parsing a line, so a failure here points at the rig and not
// at the reading of lines. The name must be the long one without its backslash, such as get_freq;
// known is true whatever the name.
rigctl::Request MakeRequest(const std::string& name, const std::vector<std::string>& args = {})
{
    rigctl::Request request;
    request.name = name;
    request.known = true;
    // A search backwards from position 0 can match only at the very start, so this is a prefix
    // test: set_freq gives true, get_freq false.
    request.isSet = name.rfind("set_", 0) == 0;
    request.args = args;
    // The line is put together from the same parts, so it agrees with name and args: set_mode with
    // LSB and 1800 gives "\set_mode LSB 1800". An empty argument adds only a space to the line,
    // but still counts as one entry in args.
    request.line = "\\" + name;
    for (const std::string& arg : args)
        request.line += " " + arg;
    return request;
}

// An answer as "Label: text" lines, or "RPRT n" alone when it has no
// values (a set, or a refusal).
std::vector<std::string> Shown(const rigctl::Answer& answer)
{
    // The error is looked at first, so values that came along with a non-zero code would not be
    // shown. A success without values becomes "RPRT 0", which lets the rows for sets compare one
    // line whether the set was taken or refused.
    if (answer.rprt != rigctl::rprt::kOk || answer.values.empty())
        return {"RPRT " + std::to_string(answer.rprt)};
    std::vector<std::string> lines;
    for (const rigctl::Value& value : answer.values)
        lines.push_back(value.label + ": " + value.text);
    return lines;
}

// Works on the caller's rig, so calls in a row see what the earlier ones stored.
std::vector<std::string> Ask(VirtualRig& rig, const std::string& name, const std::vector<std::string>& args = {})
{
    return Shown(rig.Handle(MakeRequest(name, args)));
}

struct GetCase {
    const char* situation;
    std::string name;
    std::vector<std::string> args;
    // In the form Shown gives: "Label: text" lines in the order of the answer's values, or a
    // single "RPRT n".
    std::vector<std::string> answer;
};
TESTSUPPORT_PRINTS_SITUATION(GetCase)

class FreshRigAnswers : public ::testing::TestWithParam<GetCase> {};

TEST_P(FreshRigAnswers, WithItsValuesOrAnError)
{
    const GetCase& c = GetParam();
    VirtualRig rig;
    const rigctl::Answer answer = rig.Handle(MakeRequest(c.name, c.args));
    EXPECT_EQ(Shown(answer), c.answer);
    // Shown passes over raw and close, so they are checked on the answer itself: none of these
    // requests may bring a ready-made text or end the connection, not even quit.
    EXPECT_FALSE(answer.raw.has_value());
    EXPECT_FALSE(answer.close);
}

// Shared by the VFOA and currVFO rows, which must give the same answer. The labels differ from
// those of the single gets: Freq and Width here, Frequency and Passband there.
const std::vector<std::string> kFreshVfoInfo{"Freq: 14074000", "Mode: USB", "Width: 2400", "Split: 0",
                                             "SatMode: 0"};

// The two refusals are kept apart: -1 when the rig has the command but not with these arguments,
// -11 when it does not handle the command at all. So set_ptt with a valid 1 still gives -11, while
// get_freq with a needless VFOA gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreshRigAnswers,
    ::testing::Values(
        GetCase{"frequency", "get_freq", {}, {"Frequency: 14074000"}},
        GetCase{"mode and passband", "get_mode", {}, {"Mode: USB", "Passband: 2400"}},
        GetCase{"vfo", "get_vfo", {}, {"VFO: VFOA"}},
        GetCase{"split off on VFOA", "get_split_vfo", {}, {"Split: 0", "TX VFO: VFOA"}},
        GetCase{"power on", "get_powerstat", {}, {"Power Status: 1"}},
        GetCase{"no VFO arguments", "chk_vfo", {}, {"ChkVFO: 0"}},
        GetCase{"mode never locked", "get_lock_mode", {}, {"Locked: 0"}},
        GetCase{"vfo info of VFOA", "get_vfo_info", {"VFOA"}, kFreshVfoInfo},
        GetCase{"vfo info of the current VFO", "get_vfo_info", {"currVFO"}, kFreshVfoInfo},
        GetCase{"vfo info of a VFO it does not have", "get_vfo_info", {"VFOB"}, {"RPRT -1"}},
        GetCase{"vfo info without a VFO", "get_vfo_info", {}, {"RPRT -1"}},
        GetCase{"a get with a VFO argument it did not announce", "get_freq", {"VFOA"}, {"RPRT -1"}},
        GetCase{"dump_state with an argument", "dump_state", {"1"}, {"RPRT -1"}},
        GetCase{"meter reading", "get_level", {"STRENGTH"}, {"RPRT -11"}},
        GetCase{"split frequency", "get_split_freq", {}, {"RPRT -11"}},
        GetCase{"PTT, which is the station's", "set_ptt", {"1"}, {"RPRT -11"}},
        GetCase{"quit, which is the station's", "quit", {}, {"RPRT -11"}}),
    testsupport::SituationName{});

// Built without MakeRequest, which would mark the request as known; here known and isSet keep
// their defaults.
TEST(VirtualRig, AnswersACommandOutsideTheTableNotAvailable)
{
    VirtualRig rig;
    rigctl::Request request;
    request.line = "frobnicate 3";
    request.name = "frobnicate";
    request.args = {"3"};
    EXPECT_EQ(Shown(rig.Handle(request)), std::vector<std::string>{"RPRT -11"});
}

// One set on a fresh rig (14074000 Hz, USB, 2400 Hz), and the values it
// leaves: stored when it answers RPRT 0, untouched when it answers RPRT -1.
struct SetCase {
    const char* situation;
    std::string name;
    std::vector<std::string> args;
    int rprt;
    // The defaults from here on repeat a fresh rig's values, so a row names only what its set
    // changes, and a refused row, naming none, expects nothing to change. If the rig's starting
    // values change, these must follow.
    VirtualRig::Hertz frequency = 14'074'000;
    std::string mode = "USB";
    VirtualRig::Hertz passband = 2400;
};
TESTSUPPORT_PRINTS_SITUATION(SetCase)

class SetThenGet : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetThenGet, StoresWhatItAcceptsAndKeepsItsValuesOtherwise)
{
    const SetCase& c = GetParam();
    VirtualRig rig;
    EXPECT_EQ(Ask(rig, c.name, c.args), std::vector<std::string>{"RPRT " + std::to_string(c.rprt)});

    // The values are read twice, through the accessors and through the gets, so that a value
    // stored rightly but written wrongly shows as well.
    EXPECT_EQ(rig.Frequency(), c.frequency);
    EXPECT_EQ(rig.Mode(), c.mode);
    EXPECT_EQ(rig.Passband(), c.passband);
    const std::string frequency = std::to_string(c.frequency), passband = std::to_string(c.passband);
    EXPECT_EQ(Ask(rig, "get_freq"), std::vector<std::string>{"Frequency: " + frequency});
    EXPECT_EQ(Ask(rig, "get_mode"), (std::vector<std::string>{"Mode: " + c.mode, "Passband: " + passband}));
    EXPECT_EQ(Ask(rig, "get_vfo_info", {"VFOA"}),
              (std::vector<std::string>{"Freq: " + frequency, "Mode: " + c.mode, "Width: " + passband, "Split: 0",
                                        "SatMode: 0"}));
    // These three expect fixed answers in every row: the VFO, split and power sets that the rig
    // accepts only ask for the state it is already in.
    EXPECT_EQ(Ask(rig, "get_vfo"), std::vector<std::string>{"VFO: VFOA"});
    EXPECT_EQ(Ask(rig, "get_split_vfo"), (std::vector<std::string>{"Split: 0", "TX VFO: VFOA"}));
    EXPECT_EQ(Ask(rig, "get_powerstat"), std::vector<std::string>{"Power Status: 1"});
}

// Both limits belong to the range: 1000 is taken and 999 refused, 300000000000 taken and
// 300000000001 refused. The limits are sent as literal text but expected as the rig's constants,
// so changing a constant alone fails its row. Exponent, nan and inf are forms that the C library's
// strtod would read, yet the rig must refuse them. The absurd value, 10 to the power 20, does not
// fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Frequency, SetThenGet,
    ::testing::Values(
        SetCase{"whole hertz", "set_freq", {"7074000"}, 0, 7'074'000},
        SetCase{"with six decimals as Hamlib writes them", "set_freq", {"7074000.000000"}, 0, 7'074'000},
        SetCase{"WSJT-X probe", "set_freq", {"14074055"}, 0, 14'074'055},
        SetCase{"a fraction rounds to the nearest hertz", "set_freq", {"7074000.6"}, 0, 7'074'001},
        SetCase{"lowest", "set_freq", {"1000"}, 0, VirtualRig::kLowestFrequency},
        SetCase{"highest", "set_freq", {"300000000000"}, 0, VirtualRig::kHighestFrequency},
        SetCase{"garbage", "set_freq", {"abc"}, -1},
        SetCase{"digits then garbage", "set_freq", {"7074000xyz"}, -1},
        SetCase{"exponent", "set_freq", {"7.074e6"}, -1},
        SetCase{"negative", "set_freq", {"-7074000"}, -1},
        SetCase{"zero", "set_freq", {"0"}, -1},
        SetCase{"below the range", "set_freq", {"999"}, -1},
        SetCase{"above the range", "set_freq", {"300000000001"}, -1},
        SetCase{"absurd", "set_freq", {"100000000000000000000"}, -1},
        SetCase{"not a number", "set_freq", {"nan"}, -1},
        SetCase{"infinite", "set_freq", {"inf"}, -1},
        SetCase{"empty", "set_freq", {""}, -1},
        SetCase{"no argument", "set_freq", {}, -1},
        SetCase{"a VFO argument it did not announce", "set_freq", {"VFOA", "7074000"}, -1}),
    testsupport::SituationName{});

// Passband 0 and -1 are special: from the fresh 2400, CW with 0 gives 500, but CW with -1 stays at
// 2400; -2 is refused. A set is taken whole or not at all: AM with 500001 must leave the mode at
// USB too, so the passband has to be checked before the mode is stored.
INSTANTIATE_TEST_SUITE_P(
    Mode, SetThenGet,
    ::testing::Values(
        SetCase{"mode and passband", "set_mode", {"LSB", "1800"}, 0, 14'074'000, "LSB", 1800},
        SetCase{"passband 0 is the normal width of CW", "set_mode", {"CW", "0"}, 0, 14'074'000, "CW", 500},
        SetCase{"passband 0 is the normal width of FM", "set_mode", {"FM", "0"}, 0, 14'074'000, "FM", 15000},
        SetCase{"passband 0 is the normal width of PKTUSB", "set_mode", {"PKTUSB", "0"}, 0, 14'074'000, "PKTUSB",
                2400},
        SetCase{"passband -1 keeps the passband", "set_mode", {"CW", "-1"}, 0, 14'074'000, "CW", 2400},
        SetCase{"widest passband", "set_mode", {"AM", "500000"}, 0, 14'074'000, "AM", 500'000},
        SetCase{"passband too wide", "set_mode", {"AM", "500001"}, -1},
        SetCase{"negative passband", "set_mode", {"USB", "-2"}, -1},
        SetCase{"passband garbage", "set_mode", {"USB", "abc"}, -1},
        SetCase{"unknown mode", "set_mode", {"FOO", "2400"}, -1},
        SetCase{"mode names are upper case", "set_mode", {"lsb", "2400"}, -1},
        SetCase{"a Hamlib mode it does not have", "set_mode", {"WFM", "0"}, -1},
        SetCase{"no passband", "set_mode", {"LSB"}, -1},
        SetCase{"a word too many", "set_mode", {"LSB", "1800", "extra"}, -1}),
    testsupport::SituationName{});

// Split on with VFOA and split off with VFOB each have just one wrong argument, so both the switch
// and the VFO must be checked.
INSTANTIATE_TEST_SUITE_P(
    VfoSplitPower, SetThenGet,
    ::testing::Values(
        SetCase{"VFOA", "set_vfo", {"VFOA"}, 0},
        SetCase{"the current VFO", "set_vfo", {"currVFO"}, 0},
        SetCase{"VFOB, which it does not have", "set_vfo", {"VFOB"}, -1},
        SetCase{"VFO names are case sensitive", "set_vfo", {"vfoa"}, -1},
        SetCase{"no VFO", "set_vfo", {}, -1},
        SetCase{"split off on VFOA", "set_split_vfo", {"0", "VFOA"}, 0},
        SetCase{"split off on the current VFO", "set_split_vfo", {"0", "currVFO"}, 0},
        SetCase{"split on", "set_split_vfo", {"1", "VFOB"}, -1},
        SetCase{"split on VFOA", "set_split_vfo", {"1", "VFOA"}, -1},
        SetCase{"split off on VFOB", "set_split_vfo", {"0", "VFOB"}, -1},
        SetCase{"split garbage", "set_split_vfo", {"x", "VFOA"}, -1},
        SetCase{"split without its VFO", "set_split_vfo", {"0"}, -1},
        SetCase{"power on", "set_powerstat", {"1"}, 0},
        SetCase{"power off", "set_powerstat", {"0"}, -1},
        SetCase{"standby", "set_powerstat", {"2"}, -1},
        SetCase{"power garbage", "set_powerstat", {"on"}, -1}),
    testsupport::SituationName{});

// One rig goes through all the steps, so each set starts from what the ones before it left.
TEST(VirtualRig, KeepsTheLastValuesSet)
{
    VirtualRig rig;
    ASSERT_EQ(Ask(rig, "set_freq", {"7074000"}), std::vector<std::string>{"RPRT 0"});
    ASSERT_EQ(Ask(rig, "set_mode", {"PKTUSB", "3000"}), std::vector<std::string>{"RPRT 0"});
    // A refusal in the middle must neither undo the sets before it nor hinder those after it.
    ASSERT_EQ(Ask(rig, "set_freq", {"garbage"}), std::vector<std::string>{"RPRT -1"});
    ASSERT_EQ(Ask(rig, "set_mode", {"CW", "-1"}), std::vector<std::string>{"RPRT 0"});
    ASSERT_EQ(Ask(rig, "set_freq", {"10136000.000000"}), std::vector<std::string>{"RPRT 0"});

    // The width shows what -1 keeps: 3000 from the PKTUSB set, neither the fresh 2400 nor the 500
    // that is normal for CW.
    EXPECT_EQ(Ask(rig, "get_vfo_info", {"currVFO"}),
              (std::vector<std::string>{"Freq: 10136000", "Mode: CW", "Width: 3000", "Split: 0", "SatMode: 0"}));
}

TEST(VirtualRig, TakesEveryModeItListsAtItsNormalWidth)
{
    const std::vector<std::string> modes = VirtualRig::Modes();
    // With an empty list the loop over the modes would check nothing.
    ASSERT_FALSE(modes.empty());
    // These names are the least the list must hold; further modes may be added without touching
    // this test.
    for (const char* expected : {"USB", "LSB", "CW", "FM", "AM", "PKTUSB", "PKTLSB"})
        EXPECT_NE(std::find(modes.begin(), modes.end(), expected), modes.end()) << expected;
    for (const std::string& mode : modes) {
        // A new rig for each mode, so that no mode's result depends on the one before it.
        VirtualRig rig;
        EXPECT_EQ(Ask(rig, "set_mode", {mode, "0"}), std::vector<std::string>{"RPRT 0"}) << mode;
        EXPECT_EQ(rig.Mode(), mode);
        EXPECT_GT(rig.Passband(), 0) << mode;
    }
}

} // namespace
