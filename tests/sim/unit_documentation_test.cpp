// The manual page of zorvane-unit tells the same story as its help: the
// same options, the same limits and defaults.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/manual_page.h"

namespace simtest {
namespace {

using testsupport::Lines;
using testsupport::ManualOptions;
using testsupport::ManualRunningText;
using testsupport::OneBlank;
using testsupport::OptionNames;
using testsupport::ReadFile;


std::string Help()
{
    const testsupport::ProgramResult result = testsupport::RunProgram(ZORVANE_UNIT_PROGRAM, {"--help"});
    EXPECT_EQ(result.exitCode, 0) << result.failure << result.err;
    return result.out;
}

// The options the help lists: its lines that begin with an option.
std::set<std::string> HelpOptions(const std::string& help)
{
    std::set<std::string> names;
    for (const std::string& line : Lines(help))
        if (line.starts_with("  --"))
            names.merge(OptionNames(line.substr(0, line.find("  ", 2))));
    return names;
}

TEST(UnitDocumentation, HelpAndManualPageListTheSameOptions)
{
    const std::set<std::string> help = HelpOptions(Help());
    const std::set<std::string> manual = ManualOptions(ReadFile(ZORVANE_TEST_UNIT_MAN_PAGE));
    // Not an empty match: the options every use needs are among them.
    for (const char* name : {"--ports-dir", "--port", "--help", "--version"})
        EXPECT_TRUE(help.contains(name)) << name;
    EXPECT_EQ(help, manual);
}

TEST(UnitDocumentation, LimitsAndDefaultsAreTheSameInBoth)
{
    const std::string help = OneBlank(Help());
    const std::string manual = ManualRunningText(ReadFile(ZORVANE_TEST_UNIT_MAN_PAGE));
    for (const char* text : {"1 to 16", "default R", "(0 to 4)", "(0 to 60000)", "00 13 11 AA", "FA785200", "AABBCC", "AA BB 52 CC"}) {
        EXPECT_NE(help.find(text), std::string::npos) << "help: " << text;
        EXPECT_NE(manual.find(text), std::string::npos) << "manual page: " << text;
    }
}

} // namespace
} // namespace simtest
