// The virtual transceiver against real Hamlib programs: rigctl -m 2 opens it
// (chk_vfo, dump_state, the open's gets) and prints what was stored, one
// run after another as separate clients; and Hamlib's own rigctld -m 1 is
// the reference for the labels of its values and the settings of its
// dump_state.
#include "server/station/VirtualRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/support/line_socket.h"
#include "tests/server/support/listening_socket.h"
#include "tests/server/support/reference_rigctld.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

#ifndef ZORVANE_RIGCTL
#error "ZORVANE_RIGCTL must name Hamlib's rigctl"
#endif

namespace {

namespace rigctl = server::rigctl;
using server::VirtualRig;
using servertest::Clock;

// Generous: the machine may be busy. Only a failing test waits this long.
constexpr auto kPatience = std::chrono::seconds(20);

// The request for a line, for the commands rigctl sends.
rigctl::Request RequestFor(const std::string& line)
{
    static const std::map<std::string, std::string> kShortNames{
        {"f", "get_freq"}, {"F", "set_freq"}, {"m", "get_mode"},      {"M", "set_mode"},
        {"v", "get_vfo"},  {"V", "set_vfo"},  {"s", "get_split_vfo"}, {"S", "set_split_vfo"},
        {"t", "get_ptt"},  {"T", "set_ptt"},  {"q", "quit"},          {"Q", "quit"}};
    std::istringstream words(line);
    std::string command;
    words >> command;
    rigctl::Request request;
    request.line = line;
    const auto shortName = kShortNames.find(command);
    if (!command.empty() && command[0] == '\\')
        request.name = command.substr(1);
    else if (shortName != kShortNames.end())
        request.name = shortName->second;
    else
        request.name = command;
    request.known = true;
    request.isSet = request.name.rfind("set_", 0) == 0;
    for (std::string word; words >> word;)
        request.args.push_back(word);
    return request;
}

// The answer's lines as a client reads them, without their line ends.
std::vector<std::string> WrittenLines(const rigctl::Request& request, const rigctl::Answer& answer)
{
    std::vector<std::string> lines;
    std::istringstream written(rigctl::FormatAnswer(request, answer));
    for (std::string line; std::getline(written, line);)
        lines.push_back(line);
    return lines;
}

// A one-connection-at-a-time server in the test thread: the rig answers,
// PTT is a variable of the test, q answers RPRT 0 and closes.
class RigctlClientTest : public ::testing::Test {
protected:
    // Runs rigctl -m 2 against the server with these commands and serves
    // its connection to the end.
    testsupport::ProgramResult Rigctl(const std::vector<std::string>& commands)
    {
        std::vector<std::string> arguments{"-m", "2", "-r", "127.0.0.1:" + std::to_string(listener.Port())};
        arguments.insert(arguments.end(), commands.begin(), commands.end());
        testsupport::ChildOptions options;
        options.endsWithThisProcess = true;
        requests.clear();
        testsupport::RunningProgram program(ZORVANE_RIGCTL, arguments, options);
        if (program.Failure().empty())
            Serve();
        testsupport::ProgramResult result = program.Finish(kPatience);
        EXPECT_EQ(result.failure, "") << "rigctl did not run";
        return result;
    }

    void Serve()
    {
        const Clock::time_point deadline = Clock::now() + kPatience;
        std::optional<servertest::LineSocket> client = listener.Accept(deadline);
        ASSERT_TRUE(client) << "rigctl did not connect";
        while (const std::optional<std::string> received = client->ReadLine(deadline)) {
            const std::string line = servertest::WithoutLineEnd(*received);
            const rigctl::Request request = RequestFor(line);
            requests.push_back(line);
            if (request.name == "quit") {
                client->Send("RPRT 0\n");
                return;
            }
            client->Send(Answer(request));
        }
    }

    std::string Answer(const rigctl::Request& request)
    {
        if (request.name == "get_ptt")
            return std::to_string(ptt) + "\n";
        if (request.name == "set_ptt") {
            const bool valid = request.args.size() == 1 && request.args[0].size() == 1 && request.args[0][0] >= '0' &&
                               request.args[0][0] <= '3';
            if (valid)
                ptt = request.args[0][0] - '0';
            return valid ? "RPRT 0\n" : "RPRT -1\n";
        }
        return rigctl::FormatAnswer(request, rig.Handle(request));
    }

    servertest::ListeningSocket listener;
    VirtualRig rig;
    int ptt = 0;
    std::vector<std::string> requests; // every line of the last run
};

// The rows run in order on one rig, each a rigctl of its own.
struct RunCase {
    std::vector<std::string> commands;
    std::string out;
};

TEST_F(RigctlClientTest, OpensTheRigAndPrintsWhatWasStored)
{
    const std::vector<std::string> kOpen{"\\chk_vfo", "\\dump_state", "v", "f", "f", "s", "m", "\\get_powerstat"};
    ASSERT_NE(listener.Port(), 0);
    const std::vector<RunCase> runs{
        {{"f"}, "14074000\n"},
        {{"F", "7074000"}, ""},
        {{"f"}, "7074000\n"},
        {{"m"}, "USB\n2400\n"},
        {{"M", "LSB", "1800"}, ""},
        {{"m"}, "LSB\n1800\n"},
        {{"v"}, "VFOA\n"},
        {{"s"}, "0\nVFOA\n"},
        {{"get_powerstat"}, "1\n"},
        {{"get_vfo_info", "VFOA"}, "7074000\nLSB\n1800\n0\n0\n"},
        {{"T", "1"}, ""},
        {{"t"}, "1\n"},
        {{"T", "0"}, ""},
    };
    for (const RunCase& run : runs) {
        std::string command;
        for (const std::string& word : run.commands)
            command += " " + word;
        SCOPED_TRACE("rigctl" + command);
        const testsupport::ProgramResult result = Rigctl(run.commands);
        EXPECT_EQ(result.out, run.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
        // The open as against real rigctld: no VFO switching, no meters.
        ASSERT_GE(requests.size(), kOpen.size() + 1);
        EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + kOpen.size()), kOpen);
        EXPECT_EQ(requests.back(), "q");
    }
    EXPECT_EQ(rig.Frequency(), 7'074'000);
    EXPECT_EQ(rig.Mode(), "LSB");
    EXPECT_EQ(rig.Passband(), 1800);
    EXPECT_EQ(ptt, 0);
}

TEST_F(RigctlClientTest, ReportsARefusedFrequencyAndKeepsTheOldOne)
{
    ASSERT_NE(listener.Port(), 0);
    const testsupport::ProgramResult refused = Rigctl({"F", "0"});
    // rigctl prints its own trace between the two.
    EXPECT_EQ(refused.out.rfind("set_freq: error = ", 0), 0u) << refused.out;
    EXPECT_NE(refused.out.find("Invalid parameter"), std::string::npos) << refused.out;
    EXPECT_NE(std::find(requests.begin(), requests.end(), "F 0.000000"), requests.end()); // we refused it
    EXPECT_EQ(Rigctl({"f"}).out, "14074000\n");
}

// Both ways: the name rigctl sends is one the rig takes, and the name the
// rig answers is one rigctl reads back. The second run reads it at its
// open: rigctl answers "m" right after its own "M" from what it sent.
TEST_F(RigctlClientTest, SetsAndReadsBackEveryListedMode)
{
    ASSERT_NE(listener.Port(), 0);
    for (const std::string& mode : VirtualRig::Modes()) {
        SCOPED_TRACE(mode);
        const testsupport::ProgramResult set = Rigctl({"M", mode, "0"});
        EXPECT_EQ(set.out + set.err, "");
        EXPECT_NE(std::find(requests.begin(), requests.end(), "M " + mode + " 0"), requests.end());
        const VirtualRig::Hertz normalWidth = rig.Passband();
        EXPECT_GT(normalWidth, 0);
        EXPECT_EQ(Rigctl({"m"}).out, mode + "\n" + std::to_string(normalWidth) + "\n");
    }
}

// rigctl's dump_caps shows what it read from the dump_state.
TEST_F(RigctlClientTest, ReadsTheModesAndVfoFromTheDumpState)
{
    ASSERT_NE(listener.Port(), 0);
    const testsupport::ProgramResult result = Rigctl({"dump_caps"});
    std::string modeList = "Mode list:";
    for (const std::string& mode : VirtualRig::Modes())
        modeList += " " + mode;
    std::map<std::string, std::string> shown; // the first line of each heading
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            shown.emplace(line.substr(0, colon), line.substr(colon + 1));
    }
    EXPECT_EQ("Mode list:" + shown["Mode list"], modeList + " ");
    EXPECT_EQ(shown["VFO list"], " VFOA ");
    // No meters, functions, parameters or VFO operations to ask for.
    for (const char* none : {"Get level", "Set level", "Get functions", "Set functions", "Get parameters",
                             "Set parameters", "VFO Ops"})
        EXPECT_EQ(shown[none].find_first_not_of(' '), std::string::npos) << none << ":" << shown[none];
    // What it answers, and that it answers nothing else it could announce.
    const std::map<std::string, std::string> announced{
        {"PTT type", "\tRig capable (Mic/Data)"}, {"Has targetable VFO", " Y"}, {"Announce", " 0x0"},
        {"Preamp", " None"},          {"Attenuator", " None"},        {"Can set Frequency", "\tY"},
        {"Can get Frequency", "\tY"}, {"Can set VFO", "\tY"},        {"Can get VFO", "\tY"},
        {"Can set Conf", "\tN"},      {"Can get Conf", "\tN"},       {"Can get power2mW", "\tN"},
        {"Can get mW2power", "\tN"},
    };
    for (const auto& [heading, value] : announced)
        EXPECT_EQ(shown[heading], value) << heading;
}

// The label of each value of a get, in the extended form.
std::vector<std::string> Labels(const rigctl::Answer& answer)
{
    std::vector<std::string> labels;
    for (const rigctl::Value& value : answer.values)
        labels.push_back(value.label);
    return labels;
}

// The labels of real rigctld's extended answer: of the lines after its
// "command:" record (when it has one) and before "RPRT n", each up to its
// ": ".
std::vector<std::string> Labels(const std::vector<std::string>& reply, bool hasRecord)
{
    std::vector<std::string> labels;
    for (std::size_t i = hasRecord ? 1 : 0; i < reply.size(); ++i) {
        const std::size_t colon = reply[i].find(": ");
        if (reply[i].rfind("RPRT ", 0) != 0 && colon != std::string::npos)
            labels.push_back(reply[i].substr(0, colon));
    }
    return labels;
}

struct LabelCase {
    const char* situation;
    std::string line; // normal form, without the leading '+'
};
TESTSUPPORT_PRINTS_SITUATION(LabelCase)

class LabelsOfRealRigctld : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelsOfRealRigctld, AreTheLabelsOfOurValues)
{
    const LabelCase& c = GetParam();
    servertest::ReferenceRigctld real;
    ASSERT_EQ(real.Failure(), "");
    const bool isChkVfo = c.line == "\\chk_vfo"; // rigctld answers it with its value line alone
    const std::vector<std::string> reply = real.Ask("+" + c.line, [isChkVfo](const std::string& line) {
        return isChkVfo || line.rfind("RPRT ", 0) == 0;
    });
    ASSERT_FALSE(reply.empty());
    if (!isChkVfo) {
        ASSERT_EQ(reply.back(), "RPRT 0");
    }

    VirtualRig rig;
    const rigctl::Answer ours = rig.Handle(RequestFor(c.line));
    EXPECT_EQ(ours.rprt, rigctl::rprt::kOk);
    EXPECT_EQ(Labels(ours), Labels(reply, !isChkVfo));
    EXPECT_FALSE(Labels(ours).empty());
}

INSTANTIATE_TEST_SUITE_P(Gets, LabelsOfRealRigctld,
                         ::testing::Values(LabelCase{"frequency", "f"}, LabelCase{"mode", "m"},
                                           LabelCase{"vfo", "v"}, LabelCase{"split", "s"},
                                           LabelCase{"power status", "\\get_powerstat"},
                                           LabelCase{"vfo info", "\\get_vfo_info VFOA"},
                                           LabelCase{"lock mode", "\\get_lock_mode"},
                                           LabelCase{"chk_vfo", "\\chk_vfo"}),
                         testsupport::SituationName{});

// The names of the "setting=value" lines of a dump_state block.
std::vector<std::string> SettingNames(const std::vector<std::string>& lines)
{
    std::vector<std::string> names;
    for (const std::string& line : lines) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos)
            names.push_back(line.substr(0, equals));
    }
    return names;
}

TEST(DumpStateOfRealRigctld, HasEverySettingOfOursInTheSameOrder)
{
    servertest::ReferenceRigctld real;
    ASSERT_EQ(real.Failure(), "");
    // Without a chk_vfo first, rigctld leaves out the settings.
    ASSERT_EQ(real.Ask("\\chk_vfo", [](const std::string&) { return true; }), std::vector<std::string>{"0"});
    const std::vector<std::string> reference =
        real.Ask("\\dump_state", [](const std::string& line) { return line == "done"; });
    ASSERT_FALSE(reference.empty());
    ASSERT_EQ(reference.back(), "done");

    VirtualRig rig;
    const rigctl::Request request = RequestFor("\\dump_state");
    const std::vector<std::string> ours = WrittenLines(request, rig.Handle(request));
    // The block as a client reads it: to its one "done", and nothing after.
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.back(), "done");
    EXPECT_EQ(std::count(ours.begin(), ours.end(), "done"), 1);
    const std::vector<std::string> ourNames = SettingNames(ours), referenceNames = SettingNames(reference);
    ASSERT_FALSE(ourNames.empty());
    // Each of ours among rigctld's, after the one before it: Hamlib reads
    // no setting it does not know, and finds them where rigctld puts them.
    auto next = referenceNames.begin();
    for (const std::string& name : ourNames) {
        next = std::find(next, referenceNames.end(), name);
        ASSERT_NE(next, referenceNames.end()) << name << " is not among rigctld's settings, or out of order";
    }
    // The fixed part before the settings: the same first line (protocol
    // version) and as many lines after the filters' end.
    EXPECT_EQ(ours.front(), reference.front());
    const auto tail = [](const std::vector<std::string>& lines) {
        const auto settings = std::find_if(lines.begin(), lines.end(),
                                           [](const std::string& line) { return line.find('=') != std::string::npos; });
        const auto filtersEnd = std::find(std::make_reverse_iterator(settings), lines.rend(), "0 0");
        return settings - filtersEnd.base();
    };
    EXPECT_EQ(tail(ours), tail(reference));
}

} // namespace
