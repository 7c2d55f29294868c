// The key record on a real file system: what one process writes, what the
// next one finds, and the directory it lives in.
#include "server/ptt/KeyRecord.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/support/log_capture.h"
#include "tests/support/case_name.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/scoped_variable.h"

namespace {

using server::KeyRecord;
using Keyed = KeyRecord::Keyed;
using servertest::LogCapture;
using namespace std::string_literals;

// The names in a directory, "." and ".." aside, in order.
std::vector<std::string> Names(const std::string& directory)
{
    // A directory that cannot be opened gives an empty list, the same as one with nothing in it,
    // so a check for emptiness does not prove that the directory exists.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorted, the list can be compared with an expected one.
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFile(const std::string& path, const std::string& text)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is in the file when the function returns. A failed write goes unreported.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as empty text, not as an error.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is gone.
    return ::lstat(path.c_str(), &status) == 0;
}

// The value of one line of the record ("pid", "start", ...), as written.
std::string Line(const std::string& record, const std::string& name)
{
    // The name must start the line and be followed by a blank: "pid" finds "21" in "pid 21". The
    // first match wins, and a record without such a line gives an empty string.
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + " "))
            return line.substr(name.size() + 1);
    return {};
}

// A record's text with these fields, in the form the file holds.
std::string RecordText(const std::string& pid, const std::string& start, int unit = 1, int transceiver = 1,
                       int port = 3)
{
    // pid and start come as text so that a case can pass what no number type would hold, such as
    // "+5" or "soon". With the defaults, pid "21" and start "5" give the heading, then "pid 21",
    // "start 5", "unit 1", "transceiver 1" and "port 3", each ended by a line feed.
    return "zorvaned key record\npid " + pid + "\nstart " + start + "\nunit " + std::to_string(unit) +
           "\ntransceiver " + std::to_string(transceiver) + "\nport " + std::to_string(port) + "\n";
}

// A child process that writes the record and then waits until Release,
// or ends at once. The constructor returns once the child has written.
class Writer {
public:
    Writer(const std::string& path, const Keyed& keyed, bool stays)
    {
        // Two pipes, one for each direction: through `written` the child says that the record is
        // there, and through `release` the parent lets it go, by closing its end and not by
        // sending a byte.
        int release[2];
        int written[2];
        if (::pipe(release) != 0)
            return;
        if (::pipe(written) != 0) {
            ::close(release[0]);
            ::close(release[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(release[1]);
            ::close(written[0]);
            // Set runs after the fork, so the record carries the child's pid and start time and
            // not those of the test process.
            KeyRecord(path).Set(keyed);
            const char byte = 'w';
            while (::write(written[1], &byte, 1) < 0 && errno == EINTR) {
            }
            // The parent never writes here, so read blocks until the parent closes its end and
            // then returns 0, which ends the loop. The child closed its own copy of the write end
            // first; holding it, it would wait for itself forever.
            if (stays) {
                char ignored;
                while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
                }
            }
            ::_exit(0);
        }
        ::close(release[0]);
        ::close(written[1]);
        m_release = release[1];
        char byte = 0;
        // Only an interrupted read is repeated. A child that dies before it has written closes its
        // end of the pipe, so read returns 0 and the constructor does not hang.
        while (m_pid > 0 && ::read(written[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(written[0]);
    }
    ~Writer() { Release(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    pid_t Pid() const { return m_pid; }
    // Has the child end, and waits for it; true when it ended well.
    bool Release()
    {
        // The exchange makes a second call harmless: the destructor calls Release again after a
        // test has done so, and by then there is neither a descriptor to close nor a child to wait
        // for.
        if (m_release >= 0)
            ::close(std::exchange(m_release, -1));
        if (m_pid <= 0)
            return false;
        int status = 0;
        // Waiting also reaps the child, which until then would still hold its pid as a zombie.
        // Pid() gives -1 from here on, so a test that needs the number must copy it first.
        const pid_t ended = ::waitpid(std::exchange(m_pid, -1), &status, 0);
        return ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
};

class KeyRecordTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.Error().empty()) << home.Error();
        // DefaultPath also creates the directory, so the tests can put files at `path` without
        // making it themselves.
        path = KeyRecord::DefaultPath("4532");
        ASSERT_FALSE(path.empty()) << log.All();
    }

    std::string Runtime() const { return home.Root() + "/runtime"; }
    std::string Directory() const { return Runtime() + "/zorvane"; }

    // Members are built in this order: the home stands before DefaultPath is called, and the log
    // listens from before SetUp, so a test that expects no lines covers the making of the
    // directory too.
    sim::ScopedPortsDirectory home{sim::Home::Whole};
    LogCapture log;
    std::string path;
};

TEST_F(KeyRecordTest, PathIsInTheRuntimeDirectoryByInstance)
{
    EXPECT_EQ(path, Directory() + "/zorvaned-4532.keyed");
    EXPECT_TRUE(Names(Directory()).empty());
}

TEST_F(KeyRecordTest, WhatThisProcessSetIsWhatItFinds)
{
    // Each key alone and both together, with ports at both ends of the accepted range, 0 and 16;
    // the garbage cases refuse -1 and 17.
    for (const Keyed keyed : {Keyed{true, false, 3}, Keyed{true, true, 16}, Keyed{false, true, 0}}) {
        KeyRecord(path).Set(keyed);
        // A second object does the reading, so the values come from the file and not from what the
        // first one remembers. The process named in it still runs, but a process's own record
        // counts as left.
        const std::optional<Keyed> found = KeyRecord(path).Left();
        ASSERT_TRUE(found) << log.All();
        EXPECT_EQ(found->unit, keyed.unit);
        EXPECT_EQ(found->transceiver, keyed.transceiver);
        EXPECT_EQ(found->port, keyed.port);
    }
    const std::string text = ReadFile(path);
    EXPECT_EQ(Line(text, "pid"), std::to_string(::getpid())) << text;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(KeyRecordTest, ClearRemovesItAndLeavesNothing)
{
    KeyRecord record(path);
    record.Set({true, true, 3});
    ASSERT_TRUE(Exists(path));
    record.Clear();
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(record.Left());
    EXPECT_TRUE(Names(Directory()).empty());
    // And again, with nothing there.
    record.Clear();
    // Clear does not end the use of the object: the next Set writes a new file.
    record.Set({true, false, 3});
    EXPECT_TRUE(record.Left());
}

// Each Set of new values renames a new file over the old one; the same
// values again write nothing (the file stays the same one).
TEST_F(KeyRecordTest, UnchangedSetWritesNothing)
{
    KeyRecord record(path);
    // The inode number tells a replaced file from an untouched one even when the text is the same.
    // A new file is written beside the old one before the rename, so the two cannot share a
    // number. 0 stands for no file.
    const auto inode = [this] {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    record.Set({true, false, 3});
    const auto first = inode();
    ASSERT_NE(first, 0u);
    record.Set({true, false, 3});
    EXPECT_EQ(inode(), first);
    record.Set({true, true, 3});
    const auto second = inode();
    EXPECT_NE(second, first);
    record.Set({true, true, 3});
    EXPECT_EQ(inode(), second);
    EXPECT_EQ(Names(Directory()), std::vector<std::string>{"zorvaned-4532.keyed"});
}

TEST_F(KeyRecordTest, RecordOfAProcessThatEndedIsFoundAndCleared)
{
    Writer writer(path, {true, true, 7}, false);
    ASSERT_GT(writer.Pid(), 0);
    // Copied now, as Release resets it.
    const pid_t pid = writer.Pid();
    ASSERT_TRUE(writer.Release());
    ASSERT_EQ(Line(ReadFile(path), "pid"), std::to_string(pid));

    KeyRecord record(path);
    const std::optional<Keyed> found = record.Left();
    ASSERT_TRUE(found) << log.All();
    EXPECT_TRUE(found->unit);
    EXPECT_TRUE(found->transceiver);
    EXPECT_EQ(found->port, 7);
    record.Clear();
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(KeyRecordTest, RecordOfAnotherLiveServerIsLeftAlone)
{
    Writer writer(path, {true, false, 2}, true);
    ASSERT_GT(writer.Pid(), 0);
    const std::string text = ReadFile(path);
    ASSERT_EQ(Line(text, "pid"), std::to_string(writer.Pid()));

    KeyRecord record(path);
    // The pid runs and its start time matches the record, so the writer is alive and its keys are
    // its own business.
    EXPECT_FALSE(record.Left());
    EXPECT_EQ(log.Count("key record " + path + " is of process " + std::to_string(writer.Pid()) +
                        ", which still runs"),
              1u)
        << log.All();
    // Clear must respect the live owner as well: removing the file would lose the other server's
    // record of what it has keyed.
    record.Clear();
    EXPECT_EQ(ReadFile(path), text);

    ASSERT_TRUE(writer.Release());
    // The same object now finds the record, so Left judges the writer anew at each call and keeps
    // no earlier verdict.
    const std::optional<Keyed> found = record.Left();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, 2);
}

// A pid that runs again, as another process, did not write the record:
// the writer is gone. The start time tells them apart.
TEST_F(KeyRecordTest, PidThatRunsAsAnotherProcessIsNoLiveWriter)
{
    // This child only lends a pid that is surely running; its own record goes to another file, out
    // of the way of `path`.
    Writer other(Directory() + "/other.keyed", {true, false, 2}, true);
    ASSERT_GT(other.Pid(), 0);
    for (const pid_t pid : {other.Pid(), ::getpid()}) {
        // The start of 1 is meant to match neither process. The test's own pid is tried too: a
        // record with that number but another start time comes from an earlier process.
        WriteFile(path, RecordText(std::to_string(pid), "1"));
        const std::optional<Keyed> found = KeyRecord(path).Left();
        EXPECT_TRUE(found) << pid << ": " << log.All();
    }
}

struct GarbageCase {
    const char* situation;
    std::string text;
};
TESTSUPPORT_PRINTS_SITUATION(GarbageCase)

class Garbage : public KeyRecordTest, public testing::WithParamInterface<GarbageCase> {};

TEST_P(Garbage, IsIgnoredWithALogLine)
{
    WriteFile(path, GetParam().text);
    KeyRecord record(path);
    EXPECT_FALSE(record.Left());
    // Only the text up to the bracket is compared, as the reason inside it may differ from case to
    // case.
    EXPECT_EQ(log.Count("key record " + path + " is no record of this server's ("), 1u) << log.All();
    // No record of anybody's: Clear takes it away.
    record.Clear();
    EXPECT_FALSE(Exists(path));
}

// A process that is surely gone: pid numbers stop well below this.
const std::string kGone = "2147483000";

// The cases depart from a valid record in form or range, and those with a usable pid name a
// process that is gone. A live writer would also make Left return nothing, and the case would then
// pass for the wrong reason. The text with a byte 0 needs the `s` suffix, without which the string
// would end there.
const GarbageCase kGarbage[] = {
    {"an empty file", ""},
    {"other text", "hello\n"},
    {"the record without its last line end", RecordText(kGone, "5").substr(0, RecordText(kGone, "5").size() - 1)},
    {"carriage returns", "zorvaned key record\r\npid 2147483000\r\nstart 5\r\nunit 1\r\ntransceiver 1\r\nport 3\r\n"},
    {"a line too many", RecordText(kGone, "5") + "port 3\n"},
    {"a line missing", "zorvaned key record\npid 2147483000\nstart 5\nunit 1\ntransceiver 1\n"},
    {"another heading", "zorvaned key record 2\npid 2147483000\nstart 5\nunit 1\ntransceiver 1\nport 3\n"},
    {"lines in another order", "zorvaned key record\nstart 5\npid 2147483000\nunit 1\ntransceiver 1\nport 3\n"},
    {"pid 0", RecordText("0", "5")},
    {"a negative pid", RecordText("-5", "5")},
    {"a pid with a sign", RecordText("+5", "5")},
    {"a pid beyond its type", RecordText("99999999999999", "5")},
    {"a start that is no number", RecordText(kGone, "soon")},
    {"two blanks", "zorvaned key record\npid  2147483000\nstart 5\nunit 1\ntransceiver 1\nport 3\n"},
    {"a blank at the end of a line", "zorvaned key record\npid 2147483000 \nstart 5\nunit 1\ntransceiver 1\nport 3\n"},
    {"unit 2", RecordText(kGone, "5", 2)},
    {"transceiver -1", RecordText(kGone, "5", 1, -1)},
    {"port 17", RecordText(kGone, "5", 1, 1, 17)},
    {"a negative port", RecordText(kGone, "5", 1, 1, -1)},
    {"a byte 0 inside", "zorvaned key record\npid 21\0 47\nstart 5\nunit 1\ntransceiver 1\nport 3\n"s},
    {"a megabyte of records", [] {
         std::string text;
         // One record is 71 bytes, so the loop stops after 14769 copies, at 1048599 bytes. Each
         // copy is valid on its own; only the whole is not.
         while (text.size() < 1024 * 1024)
             text += RecordText(kGone, "5");
         return text;
     }()},
};
INSTANTIATE_TEST_SUITE_P(KeyRecord, Garbage, testing::ValuesIn(kGarbage), testsupport::SituationName{});

TEST_F(KeyRecordTest, WellFormedRecordOfAGoneProcessIsTaken)
{
    // The counterpart of the garbage cases: the same form, whole.
    WriteFile(path, RecordText(kGone, "5", 0, 1, 16));
    const std::optional<Keyed> found = KeyRecord(path).Left();
    ASSERT_TRUE(found) << log.All();
    EXPECT_FALSE(found->unit);
    EXPECT_TRUE(found->transceiver);
    EXPECT_EQ(found->port, 16);
}

TEST_F(KeyRecordTest, RecordThatIsASymbolicLinkIsNotRead)
{
    const std::string elsewhere = home.Root() + "/elsewhere";
    // The target is a valid record of a process that is gone, so following the link would give a
    // result; finding none shows that it was not followed.
    WriteFile(elsewhere, RecordText(kGone, "5"));
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    EXPECT_FALSE(KeyRecord(path).Left());
    EXPECT_EQ(log.Count("key record " + path + " cannot be read (it is a symbolic link); ignored"), 1u) << log.All();
}

// A write that cannot be done (a directory stands where the record goes):
// logged once for each change of values, no temporary file left, and the
// next Set tries again.
TEST_F(KeyRecordTest, FailedWriteIsLoggedOncePerChangeAndLeavesNoFile)
{
    // A file cannot be renamed over a directory, so every Set fails until the directory is
    // removed.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    KeyRecord record(path);
    record.Set({true, false, 3});
    record.Set({true, false, 3});
    const std::string said = "key record " + path + " cannot be written (";
    EXPECT_EQ(log.Count(said), 1u) << log.All();
    record.Set({true, true, 3});
    EXPECT_EQ(log.Count(said), 2u) << log.All();
    // The one name left is the directory in the way; a forgotten temporary file would show beside
    // it.
    EXPECT_EQ(Names(Directory()), std::vector<std::string>{"zorvaned-4532.keyed"});

    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // These are the values of the Set that failed last. Had they been remembered as written, this
    // call would be skipped as unchanged and no record would appear.
    record.Set({true, true, 3});
    EXPECT_TRUE(record.Left());
    EXPECT_EQ(log.Count(said), 2u) << log.All();
    EXPECT_EQ(Names(Directory()), std::vector<std::string>{"zorvaned-4532.keyed"});
}

TEST(KeyRecordWithoutPath, DoesNothing)
{
    LogCapture log;
    KeyRecord record("");
    // With no path, each call is a silent no-op: DefaultPath has already logged why there is none.
    record.Set({true, true, 3});
    EXPECT_FALSE(record.Left());
    record.Clear();
    EXPECT_EQ(record.Path(), "");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

// ---- the directory

// Made with mode 0700 whatever the umask lets through.
TEST(KeyRecordDirectory, IsMadeWithMode0700)
{
    // mkdir drops the bits set in the umask: under 0777 a requested 0700 would come out as 0, so
    // the mode has to be set apart from the creation.
    for (const mode_t umask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        sim::ScopedPortsDirectory home(sim::Home::Whole);
        ASSERT_TRUE(home.Error().empty()) << home.Error();
        // The umask belongs to the whole process, so it is put back before the first assertion
        // that could leave the test.
        const mode_t previous = ::umask(umask);
        const std::string path = KeyRecord::DefaultPath("4532");
        ::umask(previous);
        ASSERT_FALSE(path.empty()) << umask;
        struct stat status {};
        ASSERT_EQ(::lstat((home.Root() + "/runtime/zorvane").c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700u) << umask;
    }
}

struct DirectoryCase {
    const char* situation;
    // Prepares the runtime directory (its path given); false when it could
    // not.
    bool (*prepare)(const std::string& runtime);
    const char* instance;
    const char* said; // in the log line
};
TESTSUPPORT_PRINTS_SITUATION(DirectoryCase)

class RefusedDirectory : public testing::TestWithParam<DirectoryCase> {};

TEST_P(RefusedDirectory, GivesNoPathAndSaysWhy)
{
    sim::ScopedPortsDirectory home(sim::Home::Whole);
    ASSERT_TRUE(home.Error().empty()) << home.Error();
    const std::string runtime = home.Root() + "/runtime";
    ASSERT_TRUE(GetParam().prepare(runtime)) << std::strerror(errno);
    LogCapture log;
    EXPECT_EQ(KeyRecord::DefaultPath(GetParam().instance), "");
    const std::vector<std::string> lines = log.Lines();
    // One line exactly: a refusal gives a single reason, even where more than one check might
    // object.
    ASSERT_EQ(lines.size(), 1u) << log.All();
    EXPECT_NE(lines[0].find("no key record kept ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(GetParam().said), std::string::npos) << lines[0];
    // Nothing was put in its place.
    struct stat status {};
    // lstat does not follow a link, so this looks only into a real directory; where there is a
    // link, a file or nothing at all, there is nothing to list.
    if (::lstat((runtime + "/zorvane").c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        EXPECT_TRUE(Names(runtime + "/zorvane").empty());
    }
}

// For the cases where the instance name is at fault and the runtime directory is left as it was.
bool Nothing(const std::string&)
{
    return true;
}

// A directory of this user's with the mode, whatever the umask.
bool Private(const std::string& path, mode_t mode)
{
    // chmod ignores the umask, mkdir does not: under 022, mkdir with 0777 would give 0755 and the
    // case would test another mode.
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Each case spoils one thing and leaves the rest in order, so that the expected reason is the one
// that applies. The link, for example, points to a directory of mode 0700 that would pass by
// itself, and 0500 gives group and others nothing but lacks the owner's write bit. The rmdir case
// works only while the runtime directory is empty.
const DirectoryCase kRefused[] = {
    {"a symbolic link to a private directory",
     [](const std::string& runtime) {
         return Private(runtime + "/real", 0700) &&
                ::symlink((runtime + "/real").c_str(), (runtime + "/zorvane").c_str()) == 0;
     },
     "4532", "is a symbolic link or no directory"},
    {"a directory open to everyone", [](const std::string& runtime) { return Private(runtime + "/zorvane", 0777); },
     "4532", "is open to group or others (mode 0777)"},
    {"a directory the group may read",
     [](const std::string& runtime) { return Private(runtime + "/zorvane", 0750); }, "4532",
     "is open to group or others (mode 0750)"},
    {"a directory its owner may not write to",
     [](const std::string& runtime) { return Private(runtime + "/zorvane", 0500); }, "4532",
     "is closed to its owner (mode 0500)"},
    {"a file in its place",
     [](const std::string& runtime) { return static_cast<bool>(std::ofstream(runtime + "/zorvane") << "x"); },
     "4532", "is a symbolic link or no directory"},
    {"a runtime directory that is not there",
     [](const std::string& runtime) { return ::rmdir(runtime.c_str()) == 0; }, "4532", "cannot create"},
    {"an instance with a slash", Nothing, "../4532", "is no name for a file"},
    {"an empty instance", Nothing, "", "is no name for a file"},
};
INSTANTIATE_TEST_SUITE_P(KeyRecord, RefusedDirectory, testing::ValuesIn(kRefused), testsupport::SituationName{});

TEST(KeyRecordDirectory, WithoutARuntimeDirectoryNoneIsKept)
{
    // Unset, empty and relative: none of them names an absolute directory. The cast is needed
    // because a bare nullptr has a type of its own and the list could not be deduced.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/runtime"}) {
        const testsupport::ScopedVariable runtime("XDG_RUNTIME_DIR", value);
        LogCapture log;
        EXPECT_EQ(KeyRecord::DefaultPath("4532"), "") << (value ? value : "unset");
        EXPECT_EQ(log.Count("no key record kept (XDG_RUNTIME_DIR "), 1u) << log.All();
    }
}

} // namespace
