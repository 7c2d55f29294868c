/*
 * Prepares the surroundings of one zorvane-ctl run and carries it out. SetUp makes the runtime
 * directory in the private tree, StartUnit and LinkPort then fill the ports directory, and Ctl
 * blocks until the program has ended.
 */
#include "tests/cli/ctl_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

void CtlTest::SetUp()
{
    ASSERT_FALSE(ports.Ports().empty()) << ports.Error();
    // Fails if the directory already exists, so each test begins with one of its own.
    ASSERT_EQ(::mkdir(RuntimeDirectory().c_str(), 0700), 0) << RuntimeDirectory();
}

sim::SimulatedUnit& CtlTest::StartUnit(int number, sim::Behaviour behaviour)
{
    // The vector holds pointers, so references returned earlier stay valid when it grows.
    units.push_back(std::make_unique<sim::SimulatedUnit>(ports.Ports(), number, behaviour));
    sim::SimulatedUnit& unit = *units.back();
    EXPECT_TRUE(unit.Start()) << unit.Error();
    return unit;
}

testsupport::ProgramResult CtlTest::Ctl(const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& extraEnvironment)
{
    testsupport::ProgramResult result =
        testsupport::RunProgram(ZORVANE_CTL_PATH, arguments, std::chrono::seconds(20), extraEnvironment);
    // These checks do not stop the test; the caller still gets the result.
    EXPECT_EQ(result.failure, "");
    EXPECT_FALSE(result.timedOut) << "zorvane-ctl did not end";
    return result;
}

testsupport::ProgramResult CtlTest::Ctl(const std::vector<std::string>& arguments, const testsupport::ChildOptions& options)
{
    testsupport::ProgramResult result = testsupport::RunProgram(ZORVANE_CTL_PATH, arguments, options);
    EXPECT_EQ(result.failure, "");
    EXPECT_FALSE(result.timedOut) << "zorvane-ctl did not end";
    return result;
}

void CtlTest::LinkPort(int number, const std::string& target)
{
    const std::string link = ports.Ports() + "/com" + std::to_string(number);
    // symlink does not look at its target, which lets a test make a dangling port.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

std::string CtlTest::Scratch(const std::string& name) const
{
    return ports.ConfigHome() + "/" + name;
}

sim::Behaviour FixedReply(std::array<std::uint8_t, 4> reply, int bytes)
{
    // With bytes below 4 the reply is cut short: 2 sends the first two.
    sim::Behaviour behaviour;
    behaviour.fixedReply = reply;
    behaviour.replyBytes = bytes;
    return behaviour;
}

std::vector<int> Bytes(const std::vector<std::uint8_t>& bytes)
{
    return std::vector<int>(bytes.begin(), bytes.end());
}
