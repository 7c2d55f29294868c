// SIGINT, SIGTERM, SIGHUP and SIGPIPE in the middle of an exchange, sent to
// the real program: it must close the port properly (the exclusive flag of
// a pseudo-terminal outlives the descriptor and would refuse every later
// unprivileged open), show nothing as if the unit had failed, and end by
// the same signal.
#include "tests/cli/ctl_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tests/support/case_name.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A read without an answer lasts 10 x 4 + 950 ms from its start; the signal
// comes just after it began. A program that waited the read out would end
// about 990 ms after the signal, one that stops ends within milliseconds.
constexpr auto kWellBeforeTheReadTimeout = 500ms;

// TIOCGEXCL on the device opened by the test: whether the exclusive flag is
// set. Nothing when the device cannot be looked at; an open refused with
// EBUSY (as an unprivileged test sees the flag) counts as set.
std::optional<bool> ExclusiveFlagSet(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? std::optional<bool>(true) : std::nullopt;
    int exclusive = 0;
    const int got = ::ioctl(fd, TIOCGEXCL, &exclusive);
    ::close(fd);
    if (got != 0)
        return std::nullopt;
    return exclusive != 0;
}

sim::Behaviour Silent()
{
    sim::Behaviour behaviour;
    behaviour.silent = true;
    return behaviour;
}

struct SignalCase {
    const char* situation;
    int signal;
    std::vector<std::string> arguments; // a silent unit is on com2, an answering one on com5
};
TESTSUPPORT_PRINTS_SITUATION(SignalCase)

class SignalTest : public CtlTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, ClosesThePortAndEndsByTheSignalAtOnce)
{
    const SignalCase& c = GetParam();
    sim::SimulatedUnit& silent = StartUnit(2, Silent());
    sim::SimulatedUnit& answering = StartUnit(5);
    ASSERT_EQ(ExclusiveFlagSet(silent.DevicePath()), false);

    testsupport::RunningProgram ctl(ZORVANE_CTL_PATH, c.arguments);
    ASSERT_TRUE(silent.WaitForFrames(1, 10s)) << "no frame reached the unit";
    ASSERT_TRUE(ctl.Signal(c.signal));
    const Clock::time_point signalled = Clock::now();
    const testsupport::ProgramResult result = ctl.Finish();
    const Clock::duration tookToEnd = Clock::now() - signalled;

    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(result.signal, c.signal) << "exit code " << result.exitCode << ", stderr: " << result.err;
    EXPECT_LT(tookToEnd, kWellBeforeTheReadTimeout);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "") << "the cut exchange was reported as a failure";
    EXPECT_EQ(ExclusiveFlagSet(silent.DevicePath()), false) << "the port was left in exclusive mode";
    EXPECT_EQ(silent.FramesReceived(), 1);
    EXPECT_EQ(answering.FramesReceived(), 0) << "the scan went on after the signal";

    // The port is free for the next command.
    silent.SetBehaviour({});
    const testsupport::ProgramResult next = Ctl({"state", "--port", "Com2"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.out, silent.State() == 'T' ? "TX\n" : "RX\n");
}

const std::vector<std::string> kStateOnCom2{"state", "--port", "Com2"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalTest,
    ::testing::Values(SignalCase{"SIGINT during state", SIGINT, kStateOnCom2},
                      SignalCase{"SIGTERM during state", SIGTERM, kStateOnCom2},
                      SignalCase{"SIGHUP during state", SIGHUP, kStateOnCom2},
                      SignalCase{"SIGTERM during tx", SIGTERM, {"tx", "--port", "Com2"}},
                      SignalCase{"SIGINT during the probe of scan", SIGINT, {"scan"}},
                      SignalCase{"SIGTERM during the scan before rx", SIGTERM, {"rx"}}),
    testsupport::SituationName{});

// The read message goes to a pipe nobody reads while the port is still
// open: SIGPIPE must not leave it held either.
TEST_F(CtlTest, ABrokenPipeForMessagesStillClosesThePort)
{
    sim::SimulatedUnit& unit = StartUnit(2, Silent());
    testsupport::ChildOptions options;
    options.err = testsupport::Stream::BrokenPipe;

    const testsupport::ProgramResult result = Ctl(kStateOnCom2, options);

    EXPECT_EQ(result.signal, SIGPIPE) << "exit code " << result.exitCode;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(ExclusiveFlagSet(unit.DevicePath()), false) << "the port was left in exclusive mode";
}

// A command started with a signal ignored (nohup, a background job of a
// plain shell) keeps it ignored: the exchange runs to its end.
TEST_F(CtlTest, ASignalIgnoredAtStartStaysIgnored)
{
    sim::SimulatedUnit& unit = StartUnit(2, Silent());
    testsupport::ChildOptions options;
    options.ignoredSignal = SIGHUP;

    testsupport::RunningProgram ctl(ZORVANE_CTL_PATH, kStateOnCom2, options);
    ASSERT_TRUE(unit.WaitForFrames(1, 10s));
    ASSERT_TRUE(ctl.Signal(SIGHUP));
    const testsupport::ProgramResult result = ctl.Finish();

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "none\n");
    EXPECT_EQ(result.err, "zorvane-ctl: Read length failed: RC=1 Bytes read=0\n");
    EXPECT_EQ(ExclusiveFlagSet(unit.DevicePath()), false);
}

} // namespace
