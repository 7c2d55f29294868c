// Programs started with descriptor 0, 1 or 2 closed: the port must not
// become that descriptor and receive the program's own text.
#include "tests/cli/ctl_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/case_name.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Stream;

constexpr std::uint8_t kLead = 0xFA, S = 'S', U = 0x55;
const std::vector<std::uint8_t> kStateFrame{kLead, S, U, U};

// Writes a state frame into the unit's line from outside and waits until
// the unit has taken it: whatever the program wrote to the line before
// has then been received too.
void Fence(sim::SimulatedUnit& unit)
{
    const int frames = unit.FramesReceived();
    const int fd = ::open(unit.DevicePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << unit.DevicePath();
    EXPECT_EQ(::write(fd, kStateFrame.data(), kStateFrame.size()), static_cast<ssize_t>(kStateFrame.size()));
    ::close(fd);
    EXPECT_TRUE(unit.WaitForFrames(frames + 1, 10s)) << "the fence frame did not arrive";
}

struct ClosedCase {
    const char* situation;
    Stream in, out, err;
    std::vector<std::string> arguments; // the unit is on com4
    bool silent;                        // the unit does not answer: a message follows the read
    int exitCode;
    std::string out_;                   // standard output, where it is captured
    std::string err_;                   // standard error, where it is captured
};
TESTSUPPORT_PRINTS_SITUATION(ClosedCase)

class ClosedDescriptorTest : public CtlTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedDescriptorTest, TheUnitReceivesOneFrameAndNothingElse)
{
    const ClosedCase& c = GetParam();
    sim::Behaviour behaviour;
    behaviour.silent = c.silent;
    sim::SimulatedUnit& unit = StartUnit(4, behaviour);
    testsupport::ChildOptions options;
    options.in = c.in;
    options.out = c.out;
    options.err = c.err;

    const testsupport::ProgramResult result = Ctl(c.arguments, options);
    Fence(unit);

    std::vector<std::uint8_t> expected = kStateFrame;
    expected.insert(expected.end(), kStateFrame.begin(), kStateFrame.end()); // the fence
    EXPECT_EQ(Bytes(unit.Received()), Bytes(expected));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, c.out_);
    EXPECT_EQ(result.err, c.err_);
}

const std::vector<std::string> kState{"state", "--port", "Com4"};
const std::vector<std::string> kVerboseState{"-v", "state", "--port", "Com4"};
const std::string kNoAnswer = "zorvane-ctl: Read length failed: RC=1 Bytes read=0\n";
const std::string kWriteErrorClosed = "zorvane-ctl: write error: Bad file descriptor\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedDescriptorTest,
    ::testing::Values(
        ClosedCase{"standard error closed, verbose", Stream::DevNull, Stream::Captured, Stream::Closed, kVerboseState,
                   false, 0, "RX\n", ""},
        ClosedCase{"standard error closed, the read message", Stream::DevNull, Stream::Captured, Stream::Closed,
                   kState, true, 1, "none\n", ""},
        ClosedCase{"standard input closed", Stream::Closed, Stream::Captured, Stream::Captured, kVerboseState, false,
                   0, "RX\n", "zorvane-ctl: diagnostic: sending State to Com4\n"},
        ClosedCase{"standard output closed", Stream::DevNull, Stream::Closed, Stream::Captured, kState, false, 1, "",
                   kWriteErrorClosed},
        ClosedCase{"standard output closed, the read message", Stream::DevNull, Stream::Closed, Stream::Captured,
                   kState, true, 1, "", kNoAnswer + kWriteErrorClosed},
        ClosedCase{"all three closed, verbose, the read message", Stream::Closed, Stream::Closed, Stream::Closed,
                   kVerboseState, true, 1, "", ""}),
    testsupport::SituationName{});

} // namespace
