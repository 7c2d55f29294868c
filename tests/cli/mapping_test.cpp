// map, unmap and udev-rule, run as the real program on a private ports
// directory with simulated units and pseudo-terminals, and map's choice of
// a stable name called in this process on a by-id folder of our own.
#include "tests/cli/ctl_fixture.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "cli/CtlProgram.h"
#include "cli/PortMapping.h"
#include "platform/common/file_descriptor.h"
#include "tests/support/case_name.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProgramResult;

// The end of the message printed when a map makes the first entry; the path of the ports directory
// comes before it.
const std::string kFirstLink = "now defines the ports: Com1-Com16 of the built-in table no longer apply; "
                               "map the others you use";

// A pseudo-terminal of the test's own, its far end held open.
class Terminal {
public:
    // If openpty fails, the path stays empty and nothing is owned. A constructor cannot use
    // ASSERT, so users of the class check Path(), as SetUp does.
    Terminal()
    {
        int master = -1, slave = -1;
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            // Ownership passes to the members at once. Close-on-exec keeps both ends out of the
            // programs the tests start, which then have to open the terminal by its path.
            m_master.Reset(master);
            m_slave.Reset(slave);
            ::fcntl(master, F_SETFD, FD_CLOEXEC);
            ::fcntl(slave, F_SETFD, FD_CLOEXEC);
            m_path = name;
        }
    }
    const std::string& Path() const { return m_path; }

private:
    // Must stay open for as long as the path is used: once the master is closed, the terminal can
    // no longer be opened by name.
    FileDescriptor m_master;
    FileDescriptor m_slave;
    std::string m_path;
};

// The ports directory is not there at first, as on a fresh account.
class MapTest : public CtlTest {
public:
    // For the cases' arrangements.
    const sim::ScopedPortsDirectory& Ports() const { return ports; }
    // Public, since the case lambdas get a MapTest& from outside the class and cannot call the
    // fixture's protected members.
    std::string At(const std::string& name) const { return Scratch(name); }
    const std::string& TerminalPath() const { return terminal.Path(); }
    // Makes ports/com<number> a link to target, and the directory first.
    bool LinkEntry(int number, const std::string& target) const
    {
        ::mkdir(ports.Ports().c_str(), 0700);
        // The result of mkdir is ignored because a second entry finds the directory already there.
        // If it is missing for another reason, making the link fails and the caller sees that.
        return ports.Link(number, target);
    }

protected:
    // Removes the ports directory after the base set-up, so a test that needs one has to make it,
    // by LinkEntry, mkdir or StartUnit.
    void SetUp() override
    {
        CtlTest::SetUp();
        fs::remove_all(ports.Ports());
        ASSERT_FALSE(terminal.Path().empty());
    }

    // Reads the link text without following it. The error_code overload does not throw, so a
    // missing entry and one that is no link both give an empty string.
    std::string Target(int number) const
    {
        std::error_code error;
        return fs::read_symlink(ports.Entry(number), error).string();
    }

    Terminal terminal;
};

// The port is given as "com3" but reported as Com3: its name is accepted in either case. Both
// directory levels must end up with mode 0700, open to their owner only.
TEST_F(MapTest, TheFirstMapCreatesThePortsDirectoryAndSaysTheTableIsGone)
{
    const ProgramResult result = Ctl({"map", "com3", terminal.Path()});

    EXPECT_EQ(result.exitCode, ctl::kExitOk) << result.err;
    EXPECT_EQ(result.out, ports.Entry(3) + " -> " + terminal.Path() + "\n");
    EXPECT_EQ(result.err, "zorvane-ctl: the ports directory " + ports.Ports() + " " + kFirstLink + "\n");
    EXPECT_EQ(Target(3), terminal.Path());
    for (const std::string& made : {ports.ConfigHome() + "/zorvane", ports.Ports()}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }

    // With a ports directory in place, a port without an entry is listed as missing under its path
    // there, not by the built-in table's device.
    const ProgramResult listing = Ctl({"ports"});
    EXPECT_NE(listing.out.find("Com1   " + ports.Entry(1) + "  missing\n"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("Com3   " + ports.Entry(3) + " -> " + terminal.Path() + "  present  pseudo-terminal"),
              std::string::npos)
        << listing.out;
}

// The message depends on the directory having no entries, not on map having created it.
TEST_F(MapTest, AnEmptyPortsDirectoryGetsTheSameWord)
{
    ASSERT_EQ(::mkdir(ports.Ports().c_str(), 0700), 0);

    const ProgramResult result = Ctl({"map", "Com3", terminal.Path()});

    EXPECT_EQ(result.exitCode, ctl::kExitOk);
    EXPECT_NE(result.err.find(kFirstLink), std::string::npos) << result.err;
}

// Users map the simulated unit too: a pseudo-terminal is a port, as in the
// listing, and the mapped name then reaches the unit.
TEST_F(MapTest, APortMappedToTheSimulatedUnitReachesIt)
{
    // The unit's own entry, com2, is already in the directory, so Com5 is not the first one and
    // map has nothing to say on standard error.
    sim::SimulatedUnit& unit = StartUnit(2);

    const ProgramResult result = Ctl({"map", "Com5", unit.DevicePath()});
    ASSERT_EQ(result.exitCode, ctl::kExitOk) << result.err;
    EXPECT_EQ(result.err, "") << "the directory had an entry already";

    const ProgramResult state = Ctl({"state", "--port", "Com5"});
    EXPECT_EQ(state.exitCode, ctl::kExitOk) << state.err;
    EXPECT_EQ(state.out, "RX\n");
}

TEST_F(MapTest, AMapOverAnEntrySaysWhatItReplaced)
{
    // The old target does not exist. Its name must still be reported, which takes reading the link
    // rather than opening it.
    ASSERT_TRUE(LinkEntry(3, Scratch("unplugged-adapter")));

    const ProgramResult result = Ctl({"map", "Com3", terminal.Path()});

    EXPECT_EQ(result.exitCode, ctl::kExitOk);
    EXPECT_EQ(result.err, "zorvane-ctl: Com3 was " + Scratch("unplugged-adapter") + " before: replaced\n");
    EXPECT_EQ(Target(3), terminal.Path());
}

// A program that opens the port while it is being remapped finds either
// link, never no entry; and no temporary name stays behind.
TEST_F(MapTest, AReplacedEntryIsNeverMissing)
{
    // Removing the old link and then making the new one would leave a gap between the two steps.
    // The watcher looks for such a gap while map runs again and again.
    Terminal other;
    ASSERT_FALSE(other.Path().empty());
    ASSERT_TRUE(LinkEntry(3, other.Path()));
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<long> looks{0};
    const std::string entry = ports.Entry(3);
    // Started only after the entry exists, so that even the first look must find it. lstat
    // examines the link itself, so the state of the device behind it plays no part.
    std::thread watcher([&] {
        while (!done.load()) {
            struct stat info {};
            if (::lstat(entry.c_str(), &info) != 0)
                ++missing;
            ++looks;
        }
    });
    // The entry starts at the other terminal, so each round changes it: round 0 to this fixture's
    // terminal, round 1 back to the other, and so on. The checks are EXPECT, not ASSERT, because
    // returning early would destroy a thread that is still joinable and end the process.
    for (int round = 0; round < 20; ++round) {
        const std::string& device = round % 2 == 0 ? terminal.Path() : other.Path();
        const ProgramResult result = Ctl({"map", "Com3", device});
        EXPECT_EQ(result.exitCode, ctl::kExitOk) << result.err;
        EXPECT_EQ(Target(3), device);
    }
    // Join before reading the counts and before the locals the watcher refers to go away.
    done = true;
    watcher.join();

    EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
    // The whole directory is compared, so a temporary link left under another name would show up
    // next to com3.
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(ports.Ports()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"com3"});
}

// What the listing shows as no port is refused, with the reason, and
// nothing is created or changed.
struct RefusalCase {
    const char* situation;
    // Runs after SetUp, when there is no ports directory yet; a case that needs one, or needs a
    // file in its place, makes it here.
    std::function<std::string(MapTest&)> device; // arranges and returns the DEVICE argument
    std::string reason;
};
TESTSUPPORT_PRINTS_SITUATION(RefusalCase)

class MapRefusalTest : public MapTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MapRefusalTest, RefusesWhatIsNoPortWithTheReason)
{
    const RefusalCase& c = GetParam();
    const std::string device = c.device(*this);
    struct stat before {};
    // Taken after the arrangement, since some cases create the directory themselves. What counts
    // is whether map changes its presence.
    const bool directoryBefore = ::lstat(ports.Ports().c_str(), &before) == 0;

    const ProgramResult result = Ctl({"map", "Com3", device});

    EXPECT_EQ(result.exitCode, ctl::kExitUnavailable);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("zorvane-ctl: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    struct stat after {};
    EXPECT_EQ(::lstat(ports.Ports().c_str(), &after) == 0, directoryBefore) << "the ports directory came or went";
    // A com3 that is missing or a regular file reads as an empty target, so a link made in spite
    // of the refusal is noticed here.
    if (directoryBefore && S_ISDIR(before.st_mode)) {
        const std::string kept = Target(3);
        EXPECT_TRUE(kept.empty() || kept == Scratch("kept")) << kept;
    }
}

// Each reason is looked for as a part of standard error, so a case gives only the words that set
// its refusal apart. The empty name in the directory case stands for the scratch folder itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapRefusalTest,
    ::testing::Values(
        RefusalCase{"no such device", [](MapTest& t) { return t.At("no-adapter"); }, "no such device"},
        RefusalCase{"a dangling link",
                    [](MapTest& t) {
                        fs::create_symlink(t.At("gone"), t.At("stale-name"));
                        return t.At("stale-name");
                    },
                    "a dangling link"},
        RefusalCase{"a regular file",
                    [](MapTest& t) {
                        std::ofstream(t.At("file")) << "x";
                        return t.At("file");
                    },
                    "not a terminal (a regular file)"},
        RefusalCase{"a directory", [](MapTest& t) { return t.At(""); }, "not a terminal (a directory)"},
        RefusalCase{"a character device that is no terminal", [](MapTest&) { return std::string("/dev/null"); },
                    "cannot map Com3 to /dev/null: not a terminal device"},
        RefusalCase{"the controlling terminal of whoever opens it", [](MapTest&) { return std::string("/dev/tty"); },
                    "/dev/tty, the controlling terminal of whoever opens it, not a serial line"},
        RefusalCase{"the pseudo-terminal multiplexer", [](MapTest&) { return std::string("/dev/ptmx"); },
                    "the pseudo-terminal multiplexer, which makes a new terminal on every open, not a serial line"},
        RefusalCase{"a link in the ports directory itself",
                    [](MapTest& t) {
                        // com4 leads to a working terminal, so the place of the link is the only
                        // ground for refusing it.
                        EXPECT_TRUE(t.LinkEntry(4, t.TerminalPath()));
                        return t.Ports().Entry(4);
                    },
                    "it is in the ports directory itself"},
        RefusalCase{"the entry itself, named relative to the ports directory",
                    [](MapTest& t) {
                        // com3 does not exist, yet the reason expected is its place and not "no
                        // such device". The detour through ".." and "." means that comparing the
                        // start of the path as text is not enough.
                        EXPECT_EQ(::mkdir(t.Ports().Ports().c_str(), 0700), 0);
                        return t.Ports().Ports() + "/../ports/./com3";
                    },
                    "it is in the ports directory itself"},
        RefusalCase{"the ports directory reached through a linked folder",
                    [](MapTest& t) {
                        // Here the path given does not contain the name of the ports directory at
                        // all; only following the linked folder shows where com4 really is.
                        EXPECT_TRUE(t.LinkEntry(4, t.TerminalPath()));
                        fs::create_directory_symlink(t.Ports().Ports(), t.At("other-name"));
                        return t.At("other-name/com4");
                    },
                    "it is in the ports directory itself"},
        RefusalCase{"an entry that is no link",
                    [](MapTest& t) {
                        // The device is a good one; the refusal comes from the regular file
                        // standing where the link would go.
                        EXPECT_EQ(::mkdir(t.Ports().Ports().c_str(), 0700), 0);
                        std::ofstream(t.Ports().Entry(3)) << "notes\n";
                        return t.TerminalPath();
                    },
                    "com3 is not a symbolic link: it is left as it is"},
        RefusalCase{"a ports directory that is a file",
                    [](MapTest& t) {
                        std::ofstream(t.Ports().Ports()) << "x";
                        return t.TerminalPath();
                    },
                    "is not a directory: nothing can be mapped in it"}),
    testsupport::SituationName{});

// Neither map nor unmap may overwrite or delete such a file, so its content is read back after
// both have been refused.
TEST_F(MapTest, AnEntryThatIsNoLinkIsLeftAsItWas)
{
    ASSERT_EQ(::mkdir(ports.Ports().c_str(), 0700), 0);
    std::ofstream(ports.Entry(3)) << "notes\n";

    EXPECT_EQ(Ctl({"map", "Com3", terminal.Path()}).exitCode, ctl::kExitUnavailable);
    EXPECT_EQ(Ctl({"unmap", "Com3"}).exitCode, ctl::kExitUnavailable);

    std::ifstream in(ports.Entry(3));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "notes");
}

// Covers the three kinds of entry: com3 is a working link, com4 a dangling one and com5 a
// directory. Only links may go.
TEST_F(MapTest, UnmapRemovesALinkOnly)
{
    ASSERT_TRUE(LinkEntry(3, terminal.Path()));
    ASSERT_TRUE(LinkEntry(4, Scratch("gone")));
    fs::create_directory(ports.Entry(5));

    const ProgramResult removed = Ctl({"unmap", "Com3"});
    EXPECT_EQ(removed.exitCode, ctl::kExitOk);
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.err, "zorvane-ctl: removed " + ports.Entry(3) + " -> " + terminal.Path() + "\n");
    // symlink_status looks at the entry itself. A plain exists would follow the link and also
    // report a dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ports.Entry(3))));

    const ProgramResult dangling = Ctl({"unmap", "Com4"});
    EXPECT_EQ(dangling.exitCode, ctl::kExitOk) << "a dangling link is still a link";

    const ProgramResult directory = Ctl({"unmap", "Com5"});
    EXPECT_EQ(directory.exitCode, ctl::kExitUnavailable);
    EXPECT_EQ(directory.err, "zorvane-ctl: " + ports.Entry(5) + " is not a symbolic link: it is left as it is\n");
    EXPECT_TRUE(fs::is_directory(ports.Entry(5)));

    // Com3 was removed above, so this second unmap finds no entry and counts as unavailable, not
    // as a usage error.
    const ProgramResult none = Ctl({"unmap", "Com3"});
    EXPECT_EQ(none.exitCode, ctl::kExitUnavailable);
    EXPECT_NE(none.err.find("Com3 has no entry in the ports directory"), std::string::npos) << none.err;
}

// An empty ports directory still replaces the built-in table, so the user is left without a port
// and is told how to get the table back.
TEST_F(MapTest, UnmapOfTheLastEntrySaysNoPortIsLeft)
{
    ASSERT_TRUE(LinkEntry(3, terminal.Path()));

    const ProgramResult result = Ctl({"unmap", "Com3"});

    EXPECT_EQ(result.exitCode, ctl::kExitOk);
    EXPECT_NE(result.err.find("the ports directory " + ports.Ports() +
                              " defines no ports at all; remove it to go back to the built-in table"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(fs::is_directory(ports.Ports())) << "the directory itself stays";
}

TEST_F(MapTest, UdevRuleRefusesAPseudoTerminal)
{
    sim::SimulatedUnit& unit = StartUnit(2);

    const ProgramResult result = Ctl({"udev-rule", "Com2"});

    EXPECT_EQ(result.exitCode, ctl::kExitUnavailable);
    EXPECT_EQ(result.out, "");
    // The message names the entry in the ports directory, not the device it leads to.
    EXPECT_EQ(result.err, "zorvane-ctl: no udev rule for Com2 (" + unit.LinkPath() +
                              "): a pseudo-terminal, not a USB serial adapter\n");
}

TEST_F(MapTest, UsageErrorsOfTheNewCommands)
{
    // The port name is checked strictly: 17 is out of range, "Com03" has a leading zero, and
    // "../com3" would lead out of the ports directory if it were used as a file name.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"map"}, "map needs a port name and a device (map ComN DEVICE)"},
        {{"map", "Com3"}, "map needs a port name and a device (map ComN DEVICE)"},
        {{"map", "Com17", "/dev/ttyUSB0"}, "invalid port 'Com17' (expected Com1 ... Com16)"},
        {{"map", "../com3", "/dev/ttyUSB0"}, "invalid port '../com3' (expected Com1 ... Com16)"},
        {{"map", "Com3", "/dev/ttyUSB0", "extra"}, "unexpected argument 'extra'"},
        {{"map", "Com3", "/dev/ttyUSB0", "--port", "Com3"}, "option '--port' applies to rx, tx and state only"},
        {{"unmap"}, "unmap needs a port name (unmap ComN)"},
        {{"unmap", "Com03"}, "invalid port 'Com03' (expected Com1 ... Com16)"},
        {{"udev-rule"}, "udev-rule needs a port name (udev-rule ComN)"},
        {{"udev-rule", "Com3", "Com4"}, "unexpected argument 'Com4'"},
    };
    for (const auto& [arguments, error] : cases) {
        SCOPED_TRACE(arguments.size() > 1 ? arguments[1] : arguments[0]);
        const ProgramResult result = Ctl(arguments);
        EXPECT_EQ(result.exitCode, ctl::kExitUsage);
        // Only the start is compared, so further text may follow the error line.
        EXPECT_EQ(result.err.rfind("zorvane-ctl: " + error + "\n", 0), 0u) << result.err;
    }
    // SetUp removed the directory, so its absence shows that the arguments were refused before
    // anything was created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ports.Ports()))) << "nothing was made";
}

// map's choice of a name, in this process, on a by-id folder of our own:
// a device node gets its by-id name, a link named is kept.
TEST_F(MapTest, MapPrefersTheByIdNameOfADeviceNodeAndKeepsALinkNamed)
{
    const std::string byId = Scratch("by-id");
    fs::create_directory(byId);
    // A second name in the folder that leads to a different device, so map has to compare targets
    // and cannot just take the first entry it finds.
    fs::create_symlink("/dev/null", byId + "/usb-other-if00-port0");
    const std::string stable = byId + "/usb-unit-if00-port0";
    fs::create_symlink(terminal.Path(), stable);
    // What a udev rule's SYMLINK makes: another name for the same device.
    const std::string ruleName = Scratch("zorvane-com3");
    fs::create_symlink(terminal.Path(), ruleName);
    // Only the by-id folder is replaced by the test's own; "/sys" stays the real one.
    const ctl::DeviceRoots roots{"/sys", byId};

    // Given the bare node, map looks for a by-id link that leads to the same terminal and stores
    // that link's name.
    ctl::CommandResult result = ctl::MapPort(3, terminal.Path(), roots);
    EXPECT_EQ(result.code, ctl::kExitOk);
    EXPECT_EQ(result.output, ports.Entry(3) + " -> " + stable + "\n");
    EXPECT_EQ(Target(3), stable);

    // This name is itself a link, so it is stored as given, although the by-id folder also has a
    // name for the same terminal.
    result = ctl::MapPort(3, ruleName, roots);
    EXPECT_EQ(result.code, ctl::kExitOk);
    EXPECT_EQ(Target(3), ruleName);
    ASSERT_FALSE(result.messages.empty());
    EXPECT_EQ(result.messages[0], "Com3 was " + stable + " before: replaced");

    result = ctl::MapPort(3, stable, roots);
    EXPECT_EQ(Target(3), stable);

    // Com3 still points at the name removed here, so this map also replaces a link that has just
    // become dangling.
    fs::remove(stable);
    result = ctl::MapPort(3, terminal.Path(), roots);
    EXPECT_EQ(Target(3), terminal.Path()) << "no by-id name: the node itself";
}

// A relative DEVICE is taken from the working directory, and the link
// holds the absolute path, which does not depend on where it is read.
TEST_F(MapTest, ARelativeDeviceIsLinkedByItsAbsolutePath)
{
    const std::string name = Scratch("unit-name");
    fs::create_symlink(terminal.Path(), name);
    // The working directory belongs to the whole process, so it is put back before the checks and
    // later tests run from where they expect.
    const fs::path previous = fs::current_path();
    fs::current_path(ports.ConfigHome());

    const ctl::CommandResult result = ctl::MapPort(3, "./unit-name", {"/sys", Scratch("no-by-id")});

    fs::current_path(previous);
    EXPECT_EQ(result.code, ctl::kExitOk);
    // The "./" is gone and the folder is filled in, but the link named is not followed to its
    // terminal.
    EXPECT_EQ(Target(3), name);
}

TEST_F(MapTest, TheLinkIsPrintedWithItsControlBytesEscaped)
{
    // Holds an escape byte and a newline, which printed raw could clear the screen and split the
    // line. Only the printed text is escaped, as \e and \n; the link keeps the original bytes, or
    // it would not lead to the device.
    const std::string name = Scratch("odd\x1b[2J\nname");
    fs::create_symlink(terminal.Path(), name);

    const ProgramResult result = Ctl({"map", "Com3", name});

    EXPECT_EQ(result.exitCode, ctl::kExitOk);
    EXPECT_EQ(result.out, ports.Entry(3) + " -> " + Scratch("odd") + "\\e[2J\\nname\n");
    EXPECT_EQ(Target(3), name);
}

// What an unprivileged user is told for a device whose group may open it.
class PermissionAdviceTest : public MapTest {};

TEST_F(PermissionAdviceTest, PortsAndTheOpenReportSayWhatToDo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    ASSERT_TRUE(LinkEntry(3, terminal.Path()));
    constexpr gid_t kGroup = 20;
    // Owned by root and group 20 with mode 0660, the terminal is closed to the unprivileged
    // program but would open for a member of the group, which is when the advice makes sense.
    ASSERT_EQ(::chown(terminal.Path().c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(terminal.Path().c_str(), 0660), 0);
    // The directories have mode 0700 or similar for their owner; without search permission the
    // other user could not even reach the entry.
    for (const std::string& dir : {ports.ConfigHome(), ports.ConfigHome() + "/zorvane", ports.Ports()})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
    // Which name belongs to the number differs between systems, so it is looked up; if no group
    // has it, the advice is expected to give the number.
    const struct group* group = ::getgrgid(kGroup);
    const std::string advice =
        "join the group " + (group ? std::string(group->gr_name) : std::to_string(kGroup)) + " (then log in again)";
    testsupport::ChildOptions options;
    options.dropPrivileges = true;

    const ProgramResult listing = testsupport::RunProgram(ZORVANE_CTL_PATH, {"ports"}, options);
    // Being root is not always enough, for instance in a container without the capability to
    // change ids, so this is a skip and not a failure.
    if (listing.failureErrno == EPERM)
        GTEST_SKIP() << "no privilege to change ids here: " << listing.failure;
    ASSERT_EQ(listing.failure, "");
    EXPECT_NE(listing.out.find("Com3   " + ports.Entry(3) + " -> " + terminal.Path() +
                               "  no permission  pseudo-terminal  to use it: " + advice + "\n"),
              std::string::npos)
        << listing.out;

    const ProgramResult verbose =
        testsupport::RunProgram(ZORVANE_CTL_PATH, {"state", "--port", "Com3", "--verbose"}, options);
    EXPECT_EQ(verbose.exitCode, ctl::kExitUnavailable);
    // Error 13 is EACCES on Linux. The same advice is expected here as in the listing.
    EXPECT_NE(verbose.err.find("Step=open Error=13: Permission denied; " + advice), std::string::npos)
        << verbose.err;

    // Once the group may not write, joining it would not help: nothing is advised.
    ASSERT_EQ(::chmod(terminal.Path().c_str(), 0640), 0);
    const ProgramResult readOnly = testsupport::RunProgram(ZORVANE_CTL_PATH, {"ports"}, options);
    // The newline right after "pseudo-terminal" is part of the expected text, so any advice added
    // to the line would fail the check.
    EXPECT_NE(readOnly.out.find(terminal.Path() + "  no permission  pseudo-terminal\n"), std::string::npos)
        << readOnly.out;
}

} // namespace
