// A port whose device the user may not open is not "no unit": zorvane-ctl
// says on standard error, without --verbose, which port was refused and
// what would let the user open it, once a port, and its output and exit
// code stay as they were. Run as the real program against simulated units
// whose terminals an unprivileged user may not open: as root the child
// drops to nobody, otherwise the terminal's mode is 000.
#include "tests/cli/ctl_fixture.h"

#include <algorithm>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/case_name.h"

namespace {

constexpr gid_t kDialout = 20;

struct RefusalCase {
    const char* situation;
    std::vector<std::string> arguments;
    std::vector<int> refused; // ports whose unit the user may not open
    int reachable;            // a port whose unit the user may open; 0: none
    std::string out;
    int exitCode;
    std::string otherErr; // standard error without the refusals' lines
};
TESTSUPPORT_PRINTS_SITUATION(RefusalCase)

class AccessRefusalTest : public CtlTest {
protected:
    void SetUp() override
    {
        CtlTest::SetUp();
        m_root = ::geteuid() == 0;
        // The user must reach the entries, and be refused the devices alone.
        if (m_root)
            for (const std::string& folder : {ports.ConfigHome(), ports.ConfigHome() + "/zorvane", ports.Ports()})
                ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;
    }

    // A unit on the port whose terminal the user may not open. As root the
    // first refused port's group is dialout, which may read and write, so
    // that joining it is the advice; the others have no advice to give.
    sim::SimulatedUnit& StartRefusedUnit(int number, bool advised)
    {
        sim::SimulatedUnit& unit = StartUnit(number);
        const std::string& device = unit.DevicePath();
        if (!m_root) {
            EXPECT_EQ(::chmod(device.c_str(), 0), 0) << device;
        } else if (advised) {
            EXPECT_EQ(::chown(device.c_str(), 0, kDialout), 0) << device;
            EXPECT_EQ(::chmod(device.c_str(), 0660), 0) << device;
        } else {
            EXPECT_EQ(::chmod(device.c_str(), 0600), 0) << device;
        }
        return unit;
    }

    sim::SimulatedUnit& StartReachableUnit(int number)
    {
        sim::SimulatedUnit& unit = StartUnit(number);
        EXPECT_EQ(::chmod(unit.DevicePath().c_str(), 0666), 0);
        return unit;
    }

    std::string RefusalLine(int number, bool advised) const
    {
        std::string line = "zorvane-ctl: Com" + std::to_string(number) + ": you may not open " +
                           ports.Entry(number) + " for reading and writing";
        if (m_root && advised) {
            const struct group* group = ::getgrgid(kDialout);
            line += ": join the group " + (group ? std::string(group->gr_name) : std::to_string(kDialout)) +
                    " (then log in again)";
        }
        return line + "\n";
    }

    testsupport::ProgramResult RunUnprivileged(const std::vector<std::string>& arguments)
    {
        testsupport::ChildOptions options;
        options.dropPrivileges = m_root;
        return Ctl(arguments, options);
    }

    bool m_root = false;
};

class RefusedCommandTest : public AccessRefusalTest, public ::testing::WithParamInterface<RefusalCase> {};

// How often text occurs in all.
std::size_t Count(const std::string& all, const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

std::string Without(std::string all, const std::string& line)
{
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line))
        all.erase(at, line.size());
    return all;
}

TEST_P(RefusedCommandTest, SaysWhyOnceAPortAndChangesNothingElse)
{
    const RefusalCase& c = GetParam();
    std::vector<sim::SimulatedUnit*> refused;
    for (std::size_t i = 0; i < c.refused.size(); ++i)
        refused.push_back(&StartRefusedUnit(c.refused[i], i == 0));
    if (c.reachable != 0)
        StartReachableUnit(c.reachable);

    const testsupport::ProgramResult result = RunUnprivileged(c.arguments);
    if (result.failureErrno == EPERM)
        GTEST_SKIP() << "no privilege to change ids here: " << result.failure;

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    std::string rest = result.err;
    for (std::size_t i = 0; i < c.refused.size(); ++i) {
        const std::string line = RefusalLine(c.refused[i], i == 0);
        EXPECT_EQ(Count(result.err, line), 1u) << line << "in:\n" << result.err;
        rest = Without(rest, line);
    }
    EXPECT_EQ(Count(result.err, "you may not open"), c.refused.size()) << result.err;
    const bool verbose = std::find(c.arguments.begin(), c.arguments.end(), "-v") != c.arguments.end();
    if (verbose) {
        EXPECT_NE(rest.find("zorvane-ctl: diagnostic: CreateFileA failed: Port=Com"), std::string::npos) << rest;
        EXPECT_TRUE(rest.ends_with(c.otherErr)) << rest;
    } else {
        EXPECT_EQ(rest, c.otherErr);
    }
    for (sim::SimulatedUnit* unit : refused)
        EXPECT_EQ(unit->FramesReceived(), 0) << "a refused port was written to";
}

const std::string kNotFound = "zorvane-ctl: Com port not found\n";
const std::string kSetupFailed = "zorvane-ctl: Setup failed\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedCommandTest,
    ::testing::Values(
        RefusalCase{"scan finding nothing", {"scan"}, {3, 5}, 0, "", 1, kNotFound},
        RefusalCase{"scan finding a unit past them", {"scan"}, {3, 5}, 7, "Com7\n", 0, ""},
        RefusalCase{"tx scanning and finding nothing", {"tx"}, {3, 5}, 0, "", 2, kNotFound},
        RefusalCase{"rx scanning to a unit past them", {"rx"}, {3}, 7, "RX\n", 0, ""},
        RefusalCase{"state on the port", {"state", "--port", "Com3"}, {3}, 0, "", 2, kSetupFailed},
        RefusalCase{"tx on the port directly", {"tx", "--port", "Com3", "--direct"}, {3}, 0, "", 2, kSetupFailed},
        RefusalCase{"rx on the port verbose", {"-v", "rx", "--port", "Com5"}, {5}, 0, "", 2, kSetupFailed},
        RefusalCase{"scan verbose", {"-v", "scan", "--direct"}, {3, 5}, 0, "", 1, kNotFound}),
    testsupport::SituationName{});

// A port the user may open says nothing of permissions.
TEST_F(AccessRefusalTest, NothingIsSaidWhenEveryPortOpens)
{
    StartReachableUnit(4);
    const testsupport::ProgramResult result = RunUnprivileged({"state"});
    if (result.failureErrno == EPERM)
        GTEST_SKIP() << "no privilege to change ids here: " << result.failure;
    EXPECT_EQ(result.out, "RX\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
}

} // namespace
