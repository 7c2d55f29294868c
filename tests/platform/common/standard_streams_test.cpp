// MakeStandardDescriptorsSafe: descriptor 0, 1 or 2 closed at start must
// not become the next file the program opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/common/standard_streams.h"
#include "tests/support/case_name.h"

namespace {

// MakeStandardDescriptorsSafe itself, in a child of this process that
// closes the descriptors first.
struct SafeCase {
    const char* situation;
    std::vector<int> closed;
};
TESTSUPPORT_PRINTS_SITUATION(SafeCase)

class MakeSafeTest : public ::testing::TestWithParam<SafeCase> {};

// What is compared before and after. The access mode tells an open descriptor from a closed one,
// so it starts at -1, because O_RDONLY is 0. The inode shows that an open descriptor still leads
// to the same file.
struct DescriptorState {
    int accessMode = -1; // O_RDONLY, O_WRONLY, O_RDWR; -1 when closed
    dev_t device = 0;
    ino_t inode = 0;
};

DescriptorState StateOf(int fd)
{
    DescriptorState state;
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat info {};
    if (flags < 0 || ::fstat(fd, &info) != 0)
        return state;
    state.accessMode = flags & O_ACCMODE;
    // The number of the device the node stands for, not st_dev, the file system it lies on. This
    // is what tells /dev/null from another device.
    state.device = info.st_rdev;
    state.inode = info.st_ino;
    return state;
}

// Crosses the pipe as raw bytes, so it must stay plain data without pointers or containers.
struct ChildReport {
    bool made;
    DescriptorState after[3];
    int writeToOutputErrno; // errno of a write to descriptor 1; 0 when it succeeded
};

TEST_P(MakeSafeTest, OpensDevNullOnEachClosedOneAndLeavesTheOthers)
{
    const SafeCase& c = GetParam();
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
        // Descriptor 1 is written to only when the case closed it, so no stray "x" reaches the
        // real output. Otherwise the errno stays 0 and is not checked.
        const bool outputClosed = std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end();
        if (outputClosed)
            child.writeToOutputErrno = ::write(1, "x", 1) < 0 ? errno : 0;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &child, sizeof child);
        ::_exit(0);
    }
    ::close(report[1]);
    ChildReport child{};
    // The report is far smaller than PIPE_BUF, so one write and one read carry it whole. A child
    // that dies early leaves the pipe without a writer, and the read returns 0 instead of hanging.
    const ssize_t got = ::read(report[0], &child, sizeof child);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked only after waitpid, so that a short report leaves no zombie behind.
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
        // With {1, 2} closed, 1 must come back read-only and 2 write-only: a write to 1 fails with
        // EBADF, while one to 2 disappears into /dev/null.
        EXPECT_EQ(child.after[fd].accessMode, fd == 2 ? O_WRONLY : O_RDONLY);
    }
    if (std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end()) {
        EXPECT_EQ(child.writeToOutputErrno, EBADF) << "output to a closed descriptor 1 must still fail";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeSafeTest,
    ::testing::Values(SafeCase{"nothing closed", {}}, SafeCase{"standard input closed", {0}},
                      SafeCase{"standard output closed", {1}}, SafeCase{"standard error closed", {2}},
                      SafeCase{"output and error closed", {1, 2}}, SafeCase{"all three closed", {0, 1, 2}}),
    testsupport::SituationName{});

} // namespace
