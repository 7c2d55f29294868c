// Who holds a device, read from a /proc tree of our own: each kind of entry
// a real /proc may hold, and some it should not, side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/serial/device_holders.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/descriptors.h"

namespace {

namespace fs = std::filesystem;

dev_t DeviceOf(const char* path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path, &info), 0) << path;
    return info.st_rdev;
}

class FakeProc : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.Ports().empty()) << scratch.Error();
        root = fs::path(scratch.ConfigHome()) / "proc";
        fs::create_directories(root);
    }

    // A process directory whose descriptors lead to the given files; a
    // null comm leaves the name file out.
    void AddProcess(const std::string& entry, const char* comm, std::initializer_list<const char*> openFiles)
    {
        const fs::path dir = root / entry;
        fs::create_directories(dir / "fd");
        if (comm)
            std::ofstream(dir / "comm") << comm;
        int number = 0;
        for (const char* file : openFiles)
            fs::create_symlink(file, dir / "fd" / std::to_string(number++));
    }

    sim::ScopedPortsDirectory scratch;
    fs::path root;
};

std::vector<std::pair<pid_t, std::string>> Sorted(const std::vector<serial::DeviceHolder>& holders)
{
    std::vector<std::pair<pid_t, std::string>> list;
    for (const serial::DeviceHolder& holder : holders)
        list.emplace_back(holder.pid, holder.name);
    std::sort(list.begin(), list.end());
    return list;
}

TEST_F(FakeProc, NamesEveryProcessThatHoldsADeviceOfTheSetAndNoOther)
{
    const dev_t null = DeviceOf("/dev/null");
    const dev_t zero = DeviceOf("/dev/zero");
    AddProcess("100", "minicom\n", {"/dev/null", "/dev/null"}); // held twice, named once
    AddProcess("200", nullptr, {"/dev/zero", "/dev/null"});     // no name to read
    AddProcess("300", "other\n", {"/dev/zero"});                 // a device not asked about
    AddProcess("400", "files\n", {"/", "/no-such-file"});        // no character device
    AddProcess("self", "alias\n", {"/dev/null"});                // not a process id
    AddProcess("0500", "zero\n", {"/dev/null"});                 // not as /proc spells one
    AddProcess(std::to_string(::getpid()), "us\n", {"/dev/null"});
    fs::create_directories(root / "600");                        // no descriptors to read: gone, or not ours
    {
        std::ofstream(root / "700") << "not a directory";
    }
    testsupport::DescriptorWatch watch;

    const std::map<dev_t, std::vector<serial::DeviceHolder>> holders =
        serial::FindDeviceHolders({null, DeviceOf("/dev/random")}, root.string());

    ASSERT_EQ(holders.size(), 1u) << "only /dev/null is held by another process";
    ASSERT_EQ(holders.count(null), 1u);
    EXPECT_EQ(Sorted(holders.at(null)), (std::vector<std::pair<pid_t, std::string>>{{100, "minicom"}, {200, ""}}));
    EXPECT_EQ(holders.count(zero), 0u) << "not asked about";
    EXPECT_EQ(watch.Leaked(), "");
}

TEST_F(FakeProc, FindsNothingWithoutDevicesOrWithoutAProcTree)
{
    AddProcess("100", "minicom\n", {"/dev/null"});
    testsupport::DescriptorWatch watch;

    EXPECT_TRUE(serial::FindDeviceHolders({}, root.string()).empty());
    EXPECT_TRUE(serial::FindDeviceHolders({DeviceOf("/dev/null")}, (root / "missing").string()).empty());
    EXPECT_TRUE(serial::FindDeviceHolders({DeviceOf("/dev/null")}, (root / "100" / "comm").string()).empty());
    EXPECT_EQ(watch.Leaked(), "");
}

} // namespace
