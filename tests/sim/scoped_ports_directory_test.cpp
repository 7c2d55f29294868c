// The private ports directory that tests and demos run in.

#include "tests/support/scoped_ports_directory.h"
#include "tests/support/scoped_variable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks that ScopedPortsDirectory makes its tree, points XDG_CONFIG_HOME at it and undoes both
// when it is destroyed. ScopedVariable sets the environment a case starts from, and an inner block
// ends the directory's life so that what remains can be examined. Existence is tested with lstat,
// so a dangling link still counts as something left behind.
bool Exists(const std::string& path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// Copies the value, since a later change to the environment may invalidate getenv's pointer. Unset
// gives nullopt, which stays distinct from set but empty.
std::optional<std::string> Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScopedPortsDirectoryTest, MakesThePortsTreeAndPointsTheConfigHomeAtIt)
{
    testsupport::ScopedVariable config("XDG_CONFIG_HOME", std::nullopt);
    std::string home;
    {
        sim::ScopedPortsDirectory ports;
        ASSERT_TRUE(ports.Error().empty()) << ports.Error();
        home = ports.ConfigHome();
        EXPECT_EQ(ports.Ports(), home + "/zorvane/ports");
        EXPECT_EQ(Variable("XDG_CONFIG_HOME"), home);
        struct stat info{};
        ASSERT_EQ(::stat(ports.Ports().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // A file and a link inside mean that the clean-up has to empty the tree before it can
        // remove it.
        std::ofstream(ports.Ports() + "/note") << "inside";
        ASSERT_EQ(::symlink("/dev/null", (ports.Ports() + "/com1").c_str()), 0);
    }
    EXPECT_FALSE(Exists(home));
    EXPECT_EQ(Variable("XDG_CONFIG_HOME"), std::nullopt);
}

TEST(ScopedPortsDirectoryTest, RestoresTheConfigHomeThatWasSet)
{
    testsupport::ScopedVariable config("XDG_CONFIG_HOME", "/somewhere/else");
    {
        sim::ScopedPortsDirectory ports;
        ASSERT_TRUE(ports.Error().empty()) << ports.Error();
        EXPECT_NE(Variable("XDG_CONFIG_HOME"), "/somewhere/else");
    }
    EXPECT_EQ(Variable("XDG_CONFIG_HOME"), "/somewhere/else");
}

TEST(ScopedPortsDirectoryTest, LivesUnderTmpdirAndRemovesLinksWithoutFollowingThem)
{
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the X's in place, so the name has to be a writable string.
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvane-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    const char* outside = name.c_str();
    const std::string kept = std::string(outside) + "/kept";
    std::ofstream(kept) << "not ours";
    ASSERT_EQ(::mkdir((std::string(outside) + "/base").c_str(), 0700), 0);
    {
        // The trailing slash must not be doubled in the path checked below. Declared before the
        // directory, this variable is restored only after the directory has been removed.
        testsupport::ScopedVariable tmpdir("TMPDIR", std::string(outside) + "/base/");
        sim::ScopedPortsDirectory ports;
        ASSERT_TRUE(ports.Error().empty()) << ports.Error();
        EXPECT_EQ(ports.ConfigHome().rfind(std::string(outside) + "/base/zorvane-", 0), 0u) << ports.ConfigHome();
        // Both links lead to the folder that holds the kept file, so a removal that followed
        // either would delete it.
        ASSERT_EQ(::symlink(outside, (ports.Ports() + "/com2").c_str()), 0);
        ASSERT_EQ(::symlink(outside, (ports.ConfigHome() + "/elsewhere").c_str()), 0);
    }
    EXPECT_TRUE(Exists(kept));
    EXPECT_EQ(::unlink(kept.c_str()), 0);
    EXPECT_EQ(::rmdir((std::string(outside) + "/base").c_str()), 0); // emptied by the scope
    EXPECT_EQ(::rmdir(outside), 0);
}

TEST(ScopedPortsDirectoryTest, ReportsATmpdirItCannotUse)
{
    // Set to a known value so that the last check can show a failed construction did not touch it.
    testsupport::ScopedVariable config("XDG_CONFIG_HOME", "/left/alone");
    testsupport::ScopedVariable tmpdir("TMPDIR", "/nonexistent-zorvane-tmp");
    sim::ScopedPortsDirectory ports;
    EXPECT_NE(ports.Error().find("/nonexistent-zorvane-tmp"), std::string::npos) << ports.Error();
    EXPECT_EQ(ports.Ports(), "");
    EXPECT_EQ(Variable("XDG_CONFIG_HOME"), "/left/alone");
}

} // namespace
