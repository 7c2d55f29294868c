// Programs started with descriptor 0, 1 or 2 closed: the port must not
// become that descriptor and receive the program's own text.
#include "tests/cli/CtlFixture.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/common/standard_streams.h"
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
    // The count is taken before the write, so the wait below can only end with a frame that
    // arrived after this point.
    const int frames = unit.FramesReceived();
    const int fd = ::open(unit.DevicePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << unit.DevicePath();
    EXPECT_EQ(::write(fd, kStateFrame.data(), kStateFrame.size()), static_cast<ssize_t>(kStateFrame.size()));
    ::close(fd);
    EXPECT_TRUE(unit.WaitForFrames(frames + 1, 10s)) << "the fence frame did not arrive";
}

// One way of starting the program and what it must then print and return. The trailing underscore
// keeps the expected texts apart from the stream settings out and err. For a stream that is not
// captured, the expected text is empty.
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

// The unit's whole input is compared, not just its frame count, so a message that strayed onto the
// line would show up between the program's frame and the fence.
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
    // The program has finished by now, so the fence frame is the last thing on the line and the
    // received bytes can be compared without a delay.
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
// The text is the one for EBADF: a closed standard output has to remain an error for the program
// and not swallow the result.
const std::string kWriteErrorClosed = "zorvane-ctl: write error: Bad file descriptor\n";

// With standard output closed the exit code is 1 even when the unit answers, because the result
// could not be printed. With standard error closed the message is lost, but the exit code stays
// what the exchange gave: 0 with an answer, 1 without.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedDescriptorTest,
    ::testing::Values(
        ClosedCase{"standard error closed, verbose", Stream::DevNull, Stream::Captured, Stream::Closed, kVerboseState,
                   false, 0, "RX\n", ""},
        ClosedCase{"standard error closed, the read message", Stream::DevNull, Stream::Captured, Stream::Closed,
                   kState, true, 1, "none\n", ""},
        ClosedCase{"standard input closed", Stream::Closed, Stream::Captured, Stream::Captured, kVerboseState, false,
                   0, "RX\n", "zorvane: diagnostic: sending State to Com4\n"},
        ClosedCase{"standard output closed", Stream::DevNull, Stream::Closed, Stream::Captured, kState, false, 1, "",
                   kWriteErrorClosed},
        ClosedCase{"standard output closed, the read message", Stream::DevNull, Stream::Closed, Stream::Captured,
                   kState, true, 1, "", kNoAnswer + kWriteErrorClosed},
        ClosedCase{"all three closed, verbose, the read message", Stream::Closed, Stream::Closed, Stream::Closed,
                   kVerboseState, true, 1, "", ""}),
    testsupport::SituationName{});

// MakeStandardDescriptorsSafe itself, in a child of this process that
// closes the descriptors first.
struct SafeCase {
    const char* situation;
    // Descriptors the child closes before the call; the rest stay as inherited.
    std::vector<int> closed;
};
TESTSUPPORT_PRINTS_SITUATION(SafeCase)

class MakeSafeTest : public ::testing::TestWithParam<SafeCase> {};

// What is needed to tell whether a descriptor still refers to the same file, or now to /dev/null.
struct DescriptorState {
    int accessMode = -1; // O_RDONLY, O_WRONLY, O_RDWR; -1 when closed
    dev_t device = 0;
    ino_t inode = 0;
};

// A closed descriptor makes fcntl fail and yields the defaults, with access mode -1.
DescriptorState StateOf(int fd)
{
    DescriptorState state;
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat info {};
    if (flags < 0 || ::fstat(fd, &info) != 0)
        return state;
    state.accessMode = flags & O_ACCMODE;
    // st_rdev is the number of the device the node stands for, not of the file system holding it,
    // so it can be compared with that of /dev/null.
    state.device = info.st_rdev;
    state.inode = info.st_ino;
    return state;
}

// Sent through a pipe as raw bytes, so it must stay free of pointers and of members that own
// memory. It is also small enough for a pipe to take in a single write.
struct ChildReport {
    bool made;
    DescriptorState after[3];
    int writeToOutputErrno; // errno of a write to descriptor 1; 0 when it succeeded
};

// The call changes descriptors of the whole process, so it runs in a forked child, which reports
// back through a pipe. The checks are made in the parent, where a failed expectation is recorded
// by the test run.
TEST_P(MakeSafeTest, OpensDevNullOnEachClosedOneAndLeavesTheOthers)
{
    const SafeCase& c = GetParam();
    // The child inherits these same descriptors, so the parent's view serves as the reference for
    // those left open.
    DescriptorState before[3];
    for (int fd = 0; fd < 3; ++fd)
        before[fd] = StateOf(fd);
    struct stat devNull {};
    ASSERT_EQ(::stat("/dev/null", &devNull), 0);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

    // Only async-signal-safe calls in the child: this process has threads.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (const int fd : c.closed)
            ::close(fd);
        ChildReport child{};
        child.made = MakeStandardDescriptorsSafe();
        for (int fd = 0; fd < 3; ++fd)
            child.after[fd] = StateOf(fd);
        const bool outputClosed = std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end();
        // Tried only when descriptor 1 was closed; otherwise the byte would land in the test's own
        // output.
        if (outputClosed)
            child.writeToOutputErrno = ::write(1, "x", 1) < 0 ? errno : 0;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &child, sizeof child);
        ::_exit(0);
    }
    ::close(report[1]);
    ChildReport child{};
    // The parent's write end is already closed, so a child that dies before reporting gives a
    // short read here instead of blocking the test.
    const ssize_t got = ::read(report[0], &child, sizeof child);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked only after waitpid, so that a failure does not leave the child unreaped.
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));

    EXPECT_TRUE(child.made);
    for (int fd = 0; fd < 3; ++fd) {
        SCOPED_TRACE(fd);
        const bool wasClosed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        if (!wasClosed) {
            EXPECT_EQ(child.after[fd].accessMode, before[fd].accessMode);
            EXPECT_EQ(child.after[fd].inode, before[fd].inode);
            continue;
        }
        EXPECT_EQ(child.after[fd].device, devNull.st_rdev) << "not /dev/null";
        // Descriptor 1 is opened read-only on purpose: the number is occupied, yet a write to it
        // fails with EBADF as on a closed one. Descriptor 2 is write-only, so messages vanish
        // without an error.
        EXPECT_EQ(child.after[fd].accessMode, fd == 2 ? O_WRONLY : O_RDONLY);
    }
    if (std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end()) {
        EXPECT_EQ(child.writeToOutputErrno, EBADF) << "output to a closed descriptor 1 must still fail";
    }
}

// The cases with several descriptors closed matter because open hands out the lowest free number,
// so each one has to be filled with its own access mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, MakeSafeTest,
    ::testing::Values(SafeCase{"nothing closed", {}}, SafeCase{"standard input closed", {0}},
                      SafeCase{"standard output closed", {1}}, SafeCase{"standard error closed", {2}},
                      SafeCase{"output and error closed", {1, 2}}, SafeCase{"all three closed", {0, 1, 2}}),
    testsupport::SituationName{});

} // namespace
