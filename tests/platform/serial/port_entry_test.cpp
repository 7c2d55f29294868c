// Changing the ports directory and finding what a device goes by: the link
// put in place by rename, the by-id name of a device, and the advice for a
// device the user may not open, on real links, a real pseudo-terminal and
// a sysfs tree of our own (fake_sysfs.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/serial/port_entry.h"
#include "tests/platform/serial/fake_sysfs.h"
#include "tests/platform/serial/pseudo_terminal.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

namespace fs = std::filesystem;

// Directory iteration has no set order, so the names are sorted before a test compares the whole
// list. The iterator also returns dot files, so a temporary link left behind would show up as an
// extra element.
std::vector<std::string> Names(const std::string& directory)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PortEntryTest : public ::testing::Test {
protected:
    // An empty path means that the private directory could not be made. A fatal failure in SetUp
    // keeps the test body from running, where paths would otherwise be built on an empty prefix:
    // Ports() + "/com9" would become "/com9".
    void SetUp() override { ASSERT_FALSE(ports.Ports().empty()) << ports.Error(); }
    // Joins the path and creates nothing, so it also serves for names that must not exist, such as
    // "gone".
    std::string Scratch(const std::string& name) const { return ports.ConfigHome() + "/" + name; }

    sim::ScopedPortsDirectory ports;
};

// The second call finds a link already at the entry, where a bare symlink() would fail with
// EEXIST. Neither target exists, which does not matter: read_symlink returns the text of the link
// without following it.
TEST_F(PortEntryTest, PlaceLinkMakesOrReplacesALinkAndLeavesNothingElse)
{
    const std::string entry = ports.Entry(3);

    EXPECT_EQ(serial::PlaceLink(entry, "/dev/first"), "");
    EXPECT_EQ(fs::read_symlink(entry), "/dev/first");
    EXPECT_EQ(serial::PlaceLink(entry, "/dev/second"), "");
    EXPECT_EQ(fs::read_symlink(entry), "/dev/second");

    EXPECT_EQ(Names(ports.Ports()), std::vector<std::string>{"com3"});
}

// A link cannot be renamed over a directory, so the step that puts it in place fails after the
// temporary link exists. PlaceLink has to report that and also take its temporary link away again.
TEST_F(PortEntryTest, PlaceLinkLeavesADirectoryAndNoTemporaryLink)
{
    const std::string entry = ports.Entry(3);
    fs::create_directory(entry);

    const std::string failure = serial::PlaceLink(entry, "/dev/first");

    EXPECT_NE(failure.find("cannot put the link in place as " + entry), std::string::npos) << failure;
    // symlink_status does not follow links, so a link that leads to a directory would not pass for
    // the directory itself.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(entry)));
    EXPECT_EQ(Names(ports.Ports()), std::vector<std::string>{"com3"});
}

TEST_F(PortEntryTest, PlaceLinkPassesOverATemporaryNameLeftBehind)
{
    // Occupies a temporary name made of the entry, the process id and the number 0: for process
    // 4242 it is ".com3.new-4242-0". PlaceLink must get past it and still succeed, and the stale
    // link must keep its own target, neither reused nor removed.
    const std::string stale = ports.Ports() + "/.com3.new-" + std::to_string(::getpid()) + "-0";
    ASSERT_EQ(::symlink("/dev/stale", stale.c_str()), 0);

    EXPECT_EQ(serial::PlaceLink(ports.Entry(3), "/dev/first"), "");

    EXPECT_EQ(fs::read_symlink(ports.Entry(3)), "/dev/first");
    EXPECT_EQ(fs::read_symlink(stale), "/dev/stale");
}

TEST_F(PortEntryTest, MakeDirectoriesCreatesParentsPrivatelyAndKeepsWhatIsThere)
{
    const std::string base = Scratch("base");
    // The mode differs from the 0700 given to new directories, so the check further down can tell
    // an untouched parent from one whose mode was changed.
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    const std::string deep = base + "/a/b/ports";

    EXPECT_EQ(serial::MakeDirectories(deep), "");

    // Looks at every level that was missing, since a private last directory under open parents
    // would not be enough. The mask 0777 drops the file type bits from st_mode.
    for (const std::string& made : {base + "/a", base + "/a/b", deep}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }
    struct stat info {};
    ASSERT_EQ(::stat(base.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(serial::MakeDirectories(deep), "") << "a second time finds it there";

    // A plain file blocks the path in two ways: as the last component, which has a message of its
    // own, and as a parent, where the creation below it fails.
    std::ofstream(Scratch("file")) << "x";
    EXPECT_EQ(serial::MakeDirectories(Scratch("file")), Scratch("file") + " is not a directory");
    EXPECT_NE(serial::MakeDirectories(Scratch("file") + "/ports").find("cannot create"), std::string::npos);
}

TEST_F(PortEntryTest, FindStableNameFindsTheEntryThatLeadsToTheDevice)
{
    porttest::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.Ok());
    // The search goes by device number, not by path: st_rdev is the number of the terminal itself,
    // while st_dev would be that of the file system it lies on.
    struct stat info {};
    ASSERT_EQ(::stat(terminal.TerminalPath().c_str(), &info), 0);
    const std::string byId = Scratch("by-id");
    fs::create_directory(byId);
    // The first three entries must be passed over: a link to another device, a link whose target
    // is gone and a file that is no device. The last two both lead to the terminal. if01 is made
    // before if00, yet if00 is expected, so the choice follows the order of the names and not that
    // of creation.
    fs::create_symlink("/dev/null", byId + "/usb-other-if00-port0");
    fs::create_symlink(Scratch("gone"), byId + "/usb-unplugged-if00-port0");
    std::ofstream(byId + "/a-plain-file") << "x";
    fs::create_symlink(terminal.TerminalPath(), byId + "/usb-unit-if01-port0");
    fs::create_symlink(terminal.TerminalPath(), byId + "/usb-unit-if00-port0");

    EXPECT_EQ(serial::FindStableName(byId, info.st_rdev), byId + "/usb-unit-if00-port0");

    fs::remove(byId + "/usb-unit-if00-port0");
    fs::remove(byId + "/usb-unit-if01-port0");
    EXPECT_EQ(serial::FindStableName(byId, info.st_rdev), "");
    EXPECT_EQ(serial::FindStableName(Scratch("no-such-folder"), info.st_rdev), "");
}

// The advice a "no permission" carries: a group only when it may read and
// write, and a udev rule only for a USB adapter.
TEST_F(FakeSysfs, PermissionAdviceNamesTheGroupThatMayOpenAndTheRuleForUsb)
{
    porttest::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.Ok());
    const std::string pty = terminal.TerminalPath();
    // A group other than root's that this process may give its own file.
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    if (group == 0)
        GTEST_SKIP() << "no group other than root's to give the terminal";
    // An owner of -1 leaves the owner as it is, so just the group changes.
    ASSERT_EQ(::chown(pty.c_str(), static_cast<uid_t>(-1), group), 0) << pty;
    // getgrgid returns null for a group id that has no entry in the group database; the advice is
    // then expected to give the number instead.
    const struct group* entry = ::getgrgid(group);
    const std::string groupName = entry ? entry->gr_name : std::to_string(group);

    ASSERT_EQ(::chmod(pty.c_str(), 0660), 0);
    EXPECT_EQ(serial::PermissionAdvice(pty, "Com3", root.string()), "join the group " + groupName +
                                                                         " (then log in again)");
    // 0640 takes the write bit from the group. Joining it would no longer be enough to open the
    // port for reading and writing, so no advice is given.
    ASSERT_EQ(::chmod(pty.c_str(), 0640), 0);
    EXPECT_EQ(serial::PermissionAdvice(pty, "Com3", root.string()), "") << "the group may not write";

    // /dev/null stands for the adapter in the fake tree; it belongs to root.
    EXPECT_EQ(serial::PermissionAdvice("/dev/null", "Com3", root.string()),
              "install a udev rule: zorvane-ctl udev-rule Com3");
    // Both files have to go: with the adapter's alone removed, a search up the device tree could
    // still come upon the hub's idVendor.
    fs::remove(adapter / "idVendor");
    fs::remove(hub / "idVendor");
    EXPECT_EQ(serial::PermissionAdvice("/dev/null", "Com3", root.string()), "") << "a built-in port";
    EXPECT_EQ(serial::PermissionAdvice(ports.Ports() + "/com9", "Com9", root.string()), "") << "nothing there";
}

} // namespace
