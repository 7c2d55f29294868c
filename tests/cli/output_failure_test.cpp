// Output that cannot be written is an error a script must see: each
// command with its standard output on a full device and closed.
#include "tests/cli/ctl_fixture.h"

#include <tuple>

#include "tests/support/case_name.h"

namespace {

using testsupport::Stream;

struct OutputCase {
    const char* situation;
    std::vector<std::string> arguments; // a unit is on com4
    int exitCode;                       // when the output could not be written
};
TESTSUPPORT_PRINTS_SITUATION(OutputCase)

struct Target {
    const char* name;
    Stream stream;
    std::string reason; // strerror of the failed write
};

class OutputFailureTest : public CtlTest, public ::testing::WithParamInterface<std::tuple<OutputCase, Target>> {};

TEST_P(OutputFailureTest, SaysSoOnStandardErrorAndFails)
{
    const auto& [c, target] = GetParam();
    StartUnit(4);
    testsupport::ChildOptions options;
    options.out = target.stream;

    const testsupport::ProgramResult result = Ctl(c.arguments, options);

    EXPECT_EQ(result.err, "zorvane-ctl: write error: " + target.reason + "\n");
    EXPECT_EQ(result.exitCode, c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFailureTest,
    ::testing::Combine(::testing::Values(OutputCase{"state", {"state", "--port", "Com4"}, 1},
                                         OutputCase{"scan", {"scan"}, 1}, OutputCase{"ports", {"ports"}, 1},
                                         OutputCase{"help", {"--help"}, 64},
                                         OutputCase{"version", {"--version"}, 64}),
                       ::testing::Values(Target{"full device", Stream::DevFull, "No space left on device"},
                                         Target{"closed", Stream::Closed, "Bad file descriptor"})),
    [](const ::testing::TestParamInfo<std::tuple<OutputCase, Target>>& info) {
        return testsupport::CaseName(std::get<0>(info.param).situation) + "To" +
               testsupport::CaseName(std::get<1>(info.param).name);
    });

// The same commands with a working output exit as before: the check does
// not turn every run into a failure.
TEST_F(CtlTest, WrittenOutputKeepsTheExitCode)
{
    StartUnit(4);
    for (const auto& [arguments, exitCode] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"state", "--port", "Com4"}, 0}, {{"scan"}, 0}, {{"ports"}, 0}, {{"--help"}, 0}, {{"--version"}, 0}}) {
        SCOPED_TRACE(arguments.front());
        const testsupport::ProgramResult result = Ctl(arguments);
        EXPECT_EQ(result.exitCode, exitCode);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(result.out.empty());
    }
}

} // namespace
