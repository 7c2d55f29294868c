// Every program's --help begins with the same form of usage line,
// "usage: PROGRAM ...", on standard output, and ends with status 0. The
// scripts answer it at once: with nothing but bash on PATH, a script that
// went on to build would fail for want of cmake.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

struct UsageCase {
    const char* situation;
    std::string path;
    std::string argument;
    std::string name; // as the usage line names it
    bool onlyBashOnPath = false;
};
TESTSUPPORT_PRINTS_SITUATION(UsageCase)

// A directory that holds only a link to bash, removed with it.
class BashOnlyPath {
public:
    BashOnlyPath()
    {
        char pattern[] = "/tmp/zorvane-path.XXXXXX";
        if (::mkdtemp(pattern))
            m_directory = pattern;
        const std::string bash = ::access("/usr/bin/bash", X_OK) == 0 ? "/usr/bin/bash" : "/bin/bash";
        std::error_code error;
        fs::create_symlink(bash, m_directory + "/bash", error);
    }
    ~BashOnlyPath()
    {
        std::error_code error;
        fs::remove_all(m_directory, error);
    }
    BashOnlyPath(const BashOnlyPath&) = delete;
    BashOnlyPath& operator=(const BashOnlyPath&) = delete;

    const std::string& Directory() const { return m_directory; }

private:
    std::string m_directory;
};

class UsageLineTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageLineTest, HelpBeginsWithTheOneForm)
{
    const UsageCase& c = GetParam();
    BashOnlyPath bashOnly;
    std::vector<std::string> environment{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"};
    if (c.onlyBashOnPath)
        environment.push_back("PATH=" + bashOnly.Directory());

    const testsupport::ProgramResult result =
        testsupport::RunProgram(c.path, {c.argument}, std::chrono::seconds(20), environment);

    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind("usage: " + c.name + " ", 0), 0u) << result.out;
    EXPECT_EQ(result.out.find("Usage:"), std::string::npos) << result.out;
}

const std::string kScripts = std::string(ZORVANE_TEST_SOURCE_DIR) + "/scripts/";

// The window is built only with the GUI; a preprocessor directive may not
// stand inside the macro's arguments, so its cases are added here.
std::vector<UsageCase> UsageCases()
{
    std::vector<UsageCase> cases{
        UsageCase{"ctl help", ZORVANE_CTL_PATH, "--help", "zorvane-ctl"},
        UsageCase{"ctl h", ZORVANE_CTL_PATH, "-h", "zorvane-ctl"},
        UsageCase{"unit help", ZORVANE_UNIT_PATH, "--help", "zorvane-unit"},
        UsageCase{"server help", ZORVANED_PATH, "--help", "zorvaned"},
        UsageCase{"server h", ZORVANED_PATH, "-h", "zorvaned"},
        UsageCase{"run help", kScripts + "run", "--help", "scripts/run", true},
        UsageCase{"run h", kScripts + "run", "-h", "scripts/run", true},
        UsageCase{"demo help", kScripts + "demo", "--help", "scripts/demo", true},
    };
#ifdef ZORVANE_PANEL_PATH
    cases.push_back(UsageCase{"window help", ZORVANE_PANEL_PATH, "--help", "zorvane"});
    cases.push_back(UsageCase{"window h", ZORVANE_PANEL_PATH, "-h", "zorvane"});
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, UsageLineTest, ::testing::ValuesIn(UsageCases()), testsupport::SituationName{});

// A word scripts/run does not know is a usage error before any build.
TEST(RunScript, RefusesAnUnknownWordWithoutBuilding)
{
    BashOnlyPath bashOnly;
    const testsupport::ProgramResult result = testsupport::RunProgram(
        kScripts + "run", {"--frob"}, std::chrono::seconds(20), {"PATH=" + bashOnly.Directory()});
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.exitCode, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("usage: scripts/run ", 0), 0u) << result.err;
}

} // namespace
