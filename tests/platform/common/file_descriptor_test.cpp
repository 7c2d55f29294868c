// The descriptor owner closes exactly once, on every path, and hands over
// on a move.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/common/file_descriptor.h"

namespace {

// F_GETFD fails on a closed descriptor. The answer is about the number alone, so a new open that
// reuses the number would make it look open again.
bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int OpenNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(FileDescriptorTest, ClosesWhatItHoldsWhenItGoes)
{
    // The plain number is kept so that it can be queried after the owner is gone.
    const int fd = OpenNull();
    ASSERT_GE(fd, 0);
    {
        FileDescriptor owner(fd);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.Get(), fd);
        EXPECT_TRUE(IsOpen(fd));
    }
    EXPECT_FALSE(IsOpen(fd));
}

TEST(FileDescriptorTest, AMoveHandsTheDescriptorOverAndLeavesNothingBehind)
{
    const int fd = OpenNull();
    ASSERT_GE(fd, 0);
    FileDescriptor first(fd);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.Get(), -1);
    EXPECT_EQ(second.Get(), fd);

    const int other = OpenNull();
    ASSERT_GE(other, 0);
    FileDescriptor third(other);
    third = std::move(second); // closes other, takes fd
    EXPECT_FALSE(IsOpen(other));
    EXPECT_EQ(third.Get(), fd);
    EXPECT_TRUE(IsOpen(fd));
}

TEST(FileDescriptorTest, ReleaseGivesItUpAndResetClosesIt)
{
    const int fd = OpenNull();
    ASSERT_GE(fd, 0);
    FileDescriptor owner(fd);
    // Release returns the descriptor without closing it. From here the test is responsible for fd,
    // until Reset(fd) below hands it back.
    EXPECT_EQ(owner.Release(), fd);
    EXPECT_FALSE(owner);
    EXPECT_TRUE(IsOpen(fd));

    owner.Reset(fd);
    owner.Reset();
    EXPECT_FALSE(IsOpen(fd));
    // Any negative value counts as empty, not just the -1 that a moved-from owner holds.
    EXPECT_FALSE(FileDescriptor(-5));
}

} // namespace
