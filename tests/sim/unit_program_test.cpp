// The zorvane-unit program, run as a child process.

#include "sim/SimulatedUnit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/sim/terminal.h"
#include "tests/sim/unit_frames.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCannotStart = 1;
constexpr int kUsageError = 64;
// Waits for the program end as soon as what they wait for has come; only a
// fault waits this long.
constexpr auto kProgramLimit = 10000ms;

// Names starting with a dot are left out, which drops "." and ".." and also a lock file such as
// .com5.lock. A directory that cannot be opened gives an empty list too, so an empty result means
// that no visible entry was found, not that the directory was read.
std::vector<std::string> Entries(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// How the program's stop signals are set when it starts.
enum class HangUp {
    Default, // as from a terminal
    Ignored, // as under nohup
};

// What the program's standard descriptors are when it starts.
enum class Streams {
    Piped,                 // output and error on pipes that the test reads
    InputAndOutputClosed, // 0 and 1 closed, error on a pipe
};

// One run of the program with its standard output and error on pipes.
class UnitProcess {
public:
    // The program is launched by constructing m_program, so an object of this class already stands
    // for an attempted start; Started() tells whether it worked. Options() is static because it
    // runs before m_program exists.
    explicit UnitProcess(const std::vector<std::string>& arguments, HangUp hangUp = HangUp::Default,
                         Streams streams = Streams::Piped)
        : m_program(ZORVANE_UNIT_PROGRAM, arguments, Options(hangUp, streams))
    {
    }

    bool Started() const { return m_program.Started() && m_program.Failure().empty(); }
    pid_t Pid() const { return m_program.Pid(); }
    void Signal(int signal) const { m_program.Signal(signal); }
    // Whether it has not ended yet.
    bool Running() const { return m_program.Running(); }

    // The first line on standard output, without its newline; empty when
    // none came in time.
    std::string FirstLine(std::chrono::milliseconds timeout) { return m_program.FirstLine(timeout); }

    // The exit status once the program ended, or -1 when it did not end in
    // time (it is then killed) or ended by a signal. Collects what it wrote.
    int Wait(std::chrono::milliseconds timeout)
    {
        // A status only counts when the program ended by itself: one killed by SIGKILL has a
        // signal set and gives -1, which no exit status can equal. The result is kept so that
        // Stdout() and Stderr() can be read afterwards; before this call both are empty.
        m_result = m_program.Finish(timeout);
        return m_result.timedOut || m_result.signal != 0 || !m_result.failure.empty() ? -1 : m_result.exitCode;
    }

    const std::string& Stdout() const { return m_result.out; }
    const std::string& Stderr() const { return m_result.err; }

private:
    // Whatever the test runner was started with, the program starts with
    // its stop signals at their defaults and none blocked, or ignoring
    // SIGHUP when asked (inherited, as nohup does it).
    static testsupport::ChildOptions Options(HangUp hangUp, Streams streams)
    {
        testsupport::ChildOptions options;
        // An ignored signal stays ignored across exec, while a handler would be reset, so the
        // program really begins with SIGHUP ignored.
        if (hangUp == HangUp::Ignored)
            options.ignoredSignal = SIGHUP;
        if (streams == Streams::InputAndOutputClosed) {
            options.in = testsupport::Stream::Closed;
            options.out = testsupport::Stream::Closed;
        }
        return options;
    }

    testsupport::RunningProgram m_program;
    testsupport::ProgramResult m_result;
};

class UnitProgramTest : public ::testing::Test {
protected:
    // Checked here and not in a constructor, because a fatal ASSERT in SetUp() keeps the test body
    // from running with a directory that was not made.
    void SetUp() override { ASSERT_TRUE(m_ports.Error().empty()) << m_ports.Error(); }

    // Builds the two required options and puts the extra ones behind them: port 6 with a gap of
    // 100 gives --ports-dir DIR --port 6 --gap 100. A usage test that needs one of them missing
    // writes its arguments out itself.
    std::vector<std::string> Arguments(int port, std::vector<std::string> more = {}) const
    {
        std::vector<std::string> arguments{"--ports-dir", m_ports.Ports(), "--port", std::to_string(port)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    std::string PortPath(int port) const { return m_ports.Ports() + "/com" + std::to_string(port); }

    // What the program says on standard error when its ports directory,
    // given as directory, is the one the programs use (the private one
    // here): at start, and at its end when that directory is left mapping
    // no port.
    static std::string OwnDirectoryNote(const std::string& directory)
    {
        return "zorvane-unit: " + directory +
               " is the ports directory the programs use: while it exists, its entries alone are their ports, "
               "and this unit's entry goes when the unit ends\n";
    }
    std::string NoPortLeftNote() const
    {
        return "zorvane-unit: the ports directory " + m_ports.Ports() +
               " defines no ports at all; remove it to go back to the built-in table\n";
    }

    sim::ScopedPortsDirectory m_ports;
};

class StopSignalTest : public UnitProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, PrintsItsLinkAnswersAndRemovesTheLinkOnTheSignal)
{
    UnitProcess unit(Arguments(5));
    ASSERT_TRUE(unit.Started());
    const std::string line = unit.FirstLine(kProgramLimit);
    const std::string lead = "zorvane-unit: Com5 -> /dev/pts/";
    const std::string tail = " (link " + PortPath(5) + ")";
    ASSERT_GT(line.size(), lead.size() + tail.size()) << line;
    ASSERT_EQ(line.substr(0, lead.size()), lead) << line;
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    const std::string device = line.substr(lead.size() - 9, line.size() - tail.size() - (lead.size() - 9));
    EXPECT_EQ(device.find_first_not_of("0123456789", 9), std::string::npos) << device;
    EXPECT_EQ(LinkTarget(PortPath(5)), device);

    {
        Terminal terminal(PortPath(5));
        ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
        EXPECT_EQ(terminal.Exchange(kProbe, kProgramLimit), kAnswerR);
        EXPECT_EQ(terminal.Exchange({0xFA, 'T', 0x55, 0x55}, kProgramLimit), (Bytes{0xFA, 'T', 'T', 0x00}));
    }

    unit.Signal(GetParam());
    EXPECT_EQ(unit.Wait(kProgramLimit), 0) << unit.Stderr();
    EXPECT_FALSE(Exists(PortPath(5)));
    EXPECT_FALSE(Exists(m_ports.Ports() + "/.com5.lock"));
    // Quiet unless asked to be verbose, but for the notes on the
    // programs' own ports directory.
    EXPECT_EQ(unit.Stderr(), OwnDirectoryNote(m_ports.Ports()) + NoPortLeftNote());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             return info.param == SIGTERM ? "SIGTERM" : info.param == SIGINT ? "SIGINT" : "SIGHUP";
                         });

// SIGHUP is one of the signals the stop test above ends the program with; here it starts out
// ignored, and the unit must go on answering and keep its link. SIGTERM is not ignored and still
// ends it in the usual way.
TEST_F(UnitProgramTest, UnderNohupAHangUpDoesNotStopIt)
{
    UnitProcess unit(Arguments(5), HangUp::Ignored);
    ASSERT_TRUE(unit.Started());
    ASSERT_NE(unit.FirstLine(kProgramLimit), "");
    unit.Signal(SIGHUP);
    {
        // Answering takes the program's own turn, by which it has had the
        // signal delivered.
        Terminal terminal(PortPath(5));
        ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
        EXPECT_EQ(terminal.Exchange(kProbe, kProgramLimit), kAnswerR);
    }
    EXPECT_TRUE(unit.Running());
    // rfind() with position 0 can only match at the start, so 0 means that the target begins with
    // /dev/pts/.
    EXPECT_EQ(LinkTarget(PortPath(5)).rfind("/dev/pts/", 0), 0u);
    unit.Signal(SIGTERM);
    EXPECT_EQ(unit.Wait(kProgramLimit), 0) << unit.Stderr();
    EXPECT_FALSE(Exists(PortPath(5)));
}

// Who comes first and who second to the same port: the program or the
// library (a test fixture), in any pairing.
enum class Kind { Program, Library };

void PrintTo(Kind kind, std::ostream* os)
{
    *os << (kind == Kind::Program ? "program" : "library");
}

struct SecondUnitCase {
    const char* name;
    Kind first;
    Kind second;
};

void PrintTo(const SecondUnitCase& c, std::ostream* os)
{
    *os << c.name;
}

// One unit of either kind on port 7 of the test's ports directory.
class AnyUnit {
public:
    // The library unit is set up for both kinds but starts only in Start() or Refused(). A program
    // is launched right here, so the order in which two objects are built decides which program
    // comes first.
    AnyUnit(Kind kind, const std::string& ports, std::vector<std::string> arguments)
        : m_kind(kind), m_library(ports, 7)
    {
        if (kind == Kind::Program)
            m_program = std::make_unique<UnitProcess>(arguments);
    }

    // True when it started and linked itself.
    bool Start()
    {
        if (m_kind == Kind::Library)
            return m_library.Start();
        // The program prints its line once it is linked, so a first line that is not empty counts
        // as started; if none comes within the limit the line is empty and the start has failed.
        return m_program->Started() && m_program->FirstLine(kProgramLimit) != "";
    }
    // For a program that is to be refused: its exit status and message.
    int Refused(std::string& message)
    {
        if (m_kind == Kind::Library) {
            const bool started = m_library.Start();
            message = m_library.Error();
            return started ? 0 : kCannotStart;
        }
        const int status = m_program->Wait(kProgramLimit);
        EXPECT_EQ(m_program->Stdout(), "");
        message = m_program->Stderr();
        return status;
    }
    // A library unit runs inside the test process, so the process the refusal message names is
    // this one.
    pid_t Pid() const { return m_kind == Kind::Library ? ::getpid() : m_program->Pid(); }
    UnitProcess& Program() { return *m_program; }

private:
    Kind m_kind;
    sim::SimulatedUnit m_library;
    std::unique_ptr<UnitProcess> m_program;
};

class SecondUnitTest : public UnitProgramTest, public ::testing::WithParamInterface<SecondUnitCase> {};

// The target of the first unit's link is noted before the second unit is built and compared after
// the refusal, so a link left changed or removed shows. The exchange at the end proves that the
// first unit still answers through it.
TEST_P(SecondUnitTest, IsRefusedWhileTheFirstRunsAndLeavesItsLinkAlone)
{
    const SecondUnitCase& c = GetParam();
    AnyUnit first(c.first, m_ports.Ports(), Arguments(7));
    ASSERT_TRUE(first.Start());
    const std::string device = LinkTarget(PortPath(7));
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;

    // Built only now that the first unit is known to hold the port; a program launches in the
    // constructor and would otherwise race it.
    AnyUnit second(c.second, m_ports.Ports(), Arguments(7));
    std::string message;
    EXPECT_EQ(second.Refused(message), kCannotStart);
    EXPECT_NE(message.find("belongs to a unit that is running (process " + std::to_string(first.Pid()) + ")"),
              std::string::npos)
        << message;

    EXPECT_EQ(LinkTarget(PortPath(7)), device);
    Terminal terminal(PortPath(7));
    ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
    EXPECT_EQ(terminal.Exchange(kProbe, kProgramLimit), kAnswerR);
}

INSTANTIATE_TEST_SUITE_P(Pairs, SecondUnitTest,
                         ::testing::Values(SecondUnitCase{"program_after_program", Kind::Program, Kind::Program},
                                           SecondUnitCase{"library_after_program", Kind::Program, Kind::Library},
                                           SecondUnitCase{"program_after_library", Kind::Library, Kind::Program}),
                         [](const auto& info) { return std::string(info.param.name); });

class KilledUnitTest : public UnitProgramTest, public ::testing::WithParamInterface<Kind> {};

// SIGKILL cannot be caught, so the program has no chance to remove its link and lock file, and the
// next unit finds both in its way. It must take the port over, whereas a running owner gets it
// refused.
TEST_P(KilledUnitTest, LeavesALinkTheNextUnitReplaces)
{
    UnitProcess killed(Arguments(7));
    ASSERT_TRUE(killed.Started());
    ASSERT_NE(killed.FirstLine(kProgramLimit), "");
    const std::string oldDevice = LinkTarget(PortPath(7));
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(kProgramLimit), -1); // ended by the signal, no cleanup
    ASSERT_TRUE(Exists(PortPath(7)));
    EXPECT_TRUE(Exists(m_ports.Ports() + "/.com7.lock"));

    AnyUnit next(GetParam(), m_ports.Ports(), Arguments(7));
    ASSERT_TRUE(next.Start());
    const std::string device = LinkTarget(PortPath(7));
    EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    Terminal terminal(PortPath(7));
    ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
    EXPECT_EQ(terminal.Exchange(kProbe, kProgramLimit), kAnswerR);
}

INSTANTIATE_TEST_SUITE_P(Next, KilledUnitTest, ::testing::Values(Kind::Program, Kind::Library),
                         [](const auto& info) { return info.param == Kind::Program ? "program" : "library"; });

TEST_F(UnitProgramTest, GapIsKeptAfterTheUnitWasHeldUp)
{
    // The unit is stopped right after the first reply byte, long enough for
    // the next two to fall due. A unit that scheduled each byte from the
    // frame would send them together when it runs again; each must still
    // wait the whole gap after the byte before it.
    constexpr auto kGap = 100ms;
    // Only lateness for the earlier byte can make a gap look short, so the margin is taken off the
    // gap: 100 - 30 leaves 70 ms as the least accepted distance.
    constexpr auto kReaderMargin = 30ms; // a reader woken late for the byte before
    UnitProcess unit(Arguments(6, {"--gap", std::to_string(kGap.count())}));
    ASSERT_TRUE(unit.Started());
    ASSERT_NE(unit.FirstLine(kProgramLimit), "");
    Terminal terminal(PortPath(6));
    ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
    ASSERT_TRUE(terminal.Write(kProbe));
    const auto first = terminal.ReadTimed(1, kProgramLimit);
    ASSERT_EQ(first.size(), 1u);
    unit.Signal(SIGSTOP);
    // This lasts 300 ms, against bytes due 100, 200 and 300 ms after the first: those that fell
    // due during the stop would come as one bunch under a fixed schedule, with distances near 0.
    std::this_thread::sleep_for(3 * kGap); // the hold-up itself
    unit.Signal(SIGCONT);
    const auto rest = terminal.ReadTimed(3, kProgramLimit);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ((Bytes{first[0].byte, rest[0].byte, rest[1].byte, rest[2].byte}), kAnswerR);
    // The distance from first[0] to rest[0] spans the stop and says nothing about the gap, so only
    // the two distances after it are checked. Bytes that ReadTimed() takes in one read share a
    // time, and a bunch therefore fails with 0 ms.
    EXPECT_GE(rest[1].at - rest[0].at, kGap - kReaderMargin);
    EXPECT_GE(rest[2].at - rest[1].at, kGap - kReaderMargin);
    unit.Signal(SIGTERM);
    EXPECT_EQ(unit.Wait(kProgramLimit), 0) << unit.Stderr();
}

TEST_F(UnitProgramTest, StartedWithoutInputAndOutputItKeepsItsMessagesOffTheLine)
{
    // With 0 and 1 closed, the files the unit opens first would get those
    // numbers: its line "Com5 -> ..." on standard output would be written
    // into its own pseudo-terminal and reach the client as bytes from the
    // unit.
    UnitProcess unit(Arguments(5), HangUp::Default, Streams::InputAndOutputClosed);
    ASSERT_TRUE(unit.Started());
    const auto until = Clock::now() + kProgramLimit;
    // There is no standard output to read the start line from, so the link itself is watched every
    // 5 ms until it appears or the limit passes.
    while (LinkTarget(PortPath(5)).empty() && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(LinkTarget(PortPath(5)).empty());

    // Opened without discarding what waits on the line, unlike Terminal.
    const int fd = ::open(PortPath(5).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    pollfd in{fd, POLLIN, 0};
    // poll() gives 0 only when the time ran out with nothing to read; a stray start line would
    // already wait on the line and end the call at once with 1.
    EXPECT_EQ(::poll(&in, 1, 250), 0) << "the line carries bytes nobody asked for";
    ::close(fd);
    {
        Terminal terminal(PortPath(5));
        ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
        EXPECT_EQ(terminal.Exchange(kProbe, kProgramLimit), kAnswerR);
    }
    unit.Signal(SIGTERM);
    EXPECT_EQ(unit.Wait(kProgramLimit), 0) << unit.Stderr();
    EXPECT_FALSE(Exists(PortPath(5)));
}

struct OutsideTextCase {
    const char* name;
    std::vector<std::string> arguments; // "@" stands for the odd ports directory
    bool plantFile;                     // a regular file where the link would go
    int status;                         // -1: it runs, and is stopped by SIGTERM
    const char* expected;               // in its output; "@" for the odd directory, escaped
};

void PrintTo(const OutsideTextCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutsideTextTest : public UnitProgramTest, public ::testing::WithParamInterface<OutsideTextCase> {};

TEST_P(OutsideTextTest, IsPrintedWithItsControlBytesEscaped)
{
    const OutsideTextCase& c = GetParam();
    // A newline would fake a second line; the escape sequence would recolour
    // the terminal the message is read on.
    const std::string odd = m_ports.Ports() + "/odd\n\x1b[31mred";
    const std::string oddEscaped = m_ports.Ports() + "/odd\\n\\e[31mred";
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments)
        if (argument == "@")
            argument = odd;
    if (c.plantFile) {
        ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
        std::ofstream(odd + "/com3") << "keep me";
    }
    std::string expected = c.expected;
    if (const auto at = expected.find('@'); at != std::string::npos)
        expected.replace(at, 1, oddEscaped);

    UnitProcess unit(arguments);
    ASSERT_TRUE(unit.Started());
    std::string output;
    // A program that runs has to be stopped before its output can be compared: the first line
    // shows that it has started, and Stdout() is filled only by Wait().
    if (c.status < 0) {
        const std::string line = unit.FirstLine(kProgramLimit);
        ASSERT_NE(line, "");
        unit.Signal(SIGTERM);
        EXPECT_EQ(unit.Wait(kProgramLimit), 0) << unit.Stderr();
        output = unit.Stdout();
        EXPECT_EQ(output.back(), '\n');
        // A raw newline from the directory name would be found before the last character: in
        // "ab\ncd\n" the first newline is at 2 and not at 5.
        EXPECT_EQ(output.find('\n'), output.size() - 1) << output; // one line only
    } else {
        EXPECT_EQ(unit.Wait(kProgramLimit), c.status);
        output = unit.Stderr();
    }
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
}

// The first two cases pass the same arguments and differ in the planted file, which turns a start
// into a refusal. The last one carries the odd bytes in an option value: 3, escape, [2J and a
// newline must show between the quotes as 3\e[2J\n.
const OutsideTextCase kOutsideTextCases[] = {
    {"ports_dir_in_the_link_line", {"--ports-dir", "@", "--port", "3"}, false, -1, " (link @/com3)\n"},
    {"ports_dir_in_a_start_error", {"--ports-dir", "@", "--port", "3"}, true, kCannotStart,
     "zorvane-unit: @/com3 exists and is not a symbolic link"},
    {"option_value_in_a_usage_error", {"--ports-dir", "@", "--port", "3\x1b[2J\n"}, false, kUsageError,
     "zorvane-unit: --port must be a number from 1 to 16, not '3\\e[2J\\n'\n"},
};

INSTANTIATE_TEST_SUITE_P(Messages, OutsideTextTest, ::testing::ValuesIn(kOutsideTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct OptionCase {
    const char* name;
    std::vector<std::string> options;
    Bytes reply;
    std::chrono::milliseconds atLeast;
};

const OptionCase kOptionCases[] = {
    {"state_T", {"--state", "T"}, {0xFA, 0x78, 'T', 0x00}, 0ms},
    {"silent", {"--silent"}, {}, 0ms},
    {"reply_bytes_2", {"--reply-bytes", "2"}, {0xFA, 0x78}, 0ms},
    {"garbage", {"--garbage"}, {0x00, 0x13, 0x11, 0xAA}, 0ms},
    {"fixed_reply", {"--reply", "0102a0FF"}, {0x01, 0x02, 0xA0, 0xFF}, 0ms},
    {"state_reply", {"--state-reply", "AAbbCC", "--state", "T"}, {0xAA, 0xBB, 'T', 0xCC}, 0ms},
    {"delay", {"--delay", "200"}, {0xFA, 0x78, 'R', 0x00}, 200ms},
    {"gap", {"--gap", "80"}, {0xFA, 0x78, 'R', 0x00}, 3 * 80ms},
    {"flood", {"--flood", "--state", "T"}, {0xFA, 0x78, 'T', 0x00, 0xFA, 0x78, 'T', 0x00, 0xFA, 0x78, 'T', 0x00}, 0ms},
};

void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptionTest : public UnitProgramTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, ReachesTheUnit)
{
    const OptionCase& c = GetParam();
    UnitProcess unit(Arguments(2, c.options));
    ASSERT_TRUE(unit.Started());
    ASSERT_NE(unit.FirstLine(kProgramLimit), "");
    {
        Terminal terminal(PortPath(2));
        ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
        // Taken before the write, so the measured time can only be longer than the unit's own
        // wait; a slow machine cannot make the lower limit fail.
        const auto sent = Clock::now();
        ASSERT_TRUE(terminal.Write(kProbe));
        const Bytes reply = terminal.Read(c.reply.size(), c.reply.empty() ? 250ms : kProgramLimit);
        EXPECT_EQ(reply, c.reply);
        EXPECT_GE(Clock::now() - sent, c.atLeast);
    }
    unit.Signal(SIGTERM);
    EXPECT_EQ(unit.Wait(kProgramLimit), 0) << unit.Stderr();
    EXPECT_FALSE(Exists(PortPath(2)));
}

INSTANTIATE_TEST_SUITE_P(Options, OptionTest, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnitProgramTest, VerboseNamesFramesAndRepliesOnStandardError)
{
    UnitProcess unit(Arguments(4, {"--verbose"}));
    ASSERT_TRUE(unit.Started());
    ASSERT_NE(unit.FirstLine(kProgramLimit), "");
    {
        Terminal terminal(PortPath(4));
        ASSERT_TRUE(terminal.IsOpen()) << terminal.Error();
        ASSERT_EQ(terminal.Exchange(kProbe, kProgramLimit).size(), 4u);
    }
    unit.Signal(SIGTERM);
    EXPECT_EQ(unit.Wait(kProgramLimit), 0);
    EXPECT_EQ(unit.Stderr(), OwnDirectoryNote(m_ports.Ports()) +
                                 "zorvane-unit: frame FA 78 00 00\nzorvane-unit: reply FA 78 52 00\n" +
                                 NoPortLeftNote());
}

// The notes on the programs' own ports directory, for the directories a
// unit may be given.
struct OwnDirectoryCase {
    const char* situation;
    bool sameDirectory;   // the programs' ports directory, else one beside it
    bool byAnotherPath;   // named through a link to it
    bool otherEntry;      // it keeps an entry for another port
    bool noteAtStart;
    bool noteAtEnd;
};
TESTSUPPORT_PRINTS_SITUATION(OwnDirectoryCase)

class OwnDirectoryTest : public UnitProgramTest, public ::testing::WithParamInterface<OwnDirectoryCase> {};

TEST_P(OwnDirectoryTest, SaysSoAtStartAndWhenItLeavesNoPort)
{
    const OwnDirectoryCase& c = GetParam();
    std::string directory = c.sameDirectory ? m_ports.Ports() : m_ports.Root() + "/other-ports";
    if (c.byAnotherPath) {
        const std::string alias = m_ports.Root() + "/alias";
        ASSERT_EQ(::symlink(directory.c_str(), alias.c_str()), 0);
        directory = alias;
    }
    if (c.otherEntry)
        ASSERT_TRUE(m_ports.Link(7, "/dev/null"));

    UnitProcess unit({"--ports-dir", directory, "--port", "5"});
    ASSERT_TRUE(unit.Started());
    ASSERT_EQ(unit.FirstLine(kProgramLimit).rfind("zorvane-unit: Com5 -> /dev/pts/", 0), 0u);
    unit.Signal(SIGTERM);
    EXPECT_EQ(unit.Wait(kProgramLimit), 0) << unit.Stderr();
    EXPECT_EQ(unit.Stdout().find('\n'), unit.Stdout().size() - 1) << "the link stays the one line of output";
    EXPECT_EQ(unit.Stderr(), (c.noteAtStart ? OwnDirectoryNote(directory) : std::string()) +
                                 (c.noteAtEnd ? NoPortLeftNote() : std::string()));
}

INSTANTIATE_TEST_SUITE_P(
    Directories, OwnDirectoryTest,
    ::testing::Values(OwnDirectoryCase{"the programs' directory left empty", true, false, false, true, true},
                      OwnDirectoryCase{"the programs' directory keeping another entry", true, false, true, true,
                                       false},
                      OwnDirectoryCase{"the programs' directory by another path", true, true, false, true, true},
                      // The programs' directory maps no port, but this unit was never in it.
                      OwnDirectoryCase{"another directory", false, false, false, false, false}),
    testsupport::SituationName{});

TEST_F(UnitProgramTest, HelpPrintsTheUsageAndExitsZero)
{
    UnitProcess unit({"--help"});
    ASSERT_TRUE(unit.Started());
    EXPECT_EQ(unit.Wait(kProgramLimit), 0);
    EXPECT_EQ(unit.Stdout().rfind("usage: zorvane-unit --ports-dir DIR --port N", 0), 0u) << unit.Stdout();
    EXPECT_EQ(unit.Stderr(), "");
    EXPECT_TRUE(Entries(m_ports.Ports()).empty());
}

TEST_F(UnitProgramTest, VersionPrintsTheProjectVersionAndExitsZero)
{
    UnitProcess unit({"--version"});
    ASSERT_TRUE(unit.Started());
    EXPECT_EQ(unit.Wait(kProgramLimit), 0);
    EXPECT_EQ(unit.Stdout(), "zorvane-unit " ZORVANE_TEST_PROJECT_VERSION "\n");
    EXPECT_EQ(unit.Stderr(), "");
    EXPECT_TRUE(Entries(m_ports.Ports()).empty());
}

// A help or version that could not be written is no success: a script
// must not take the lost text for printed.
class UnwrittenTextTest : public UnitProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnwrittenTextTest, IsAUsageErrorNamingTheWriteError)
{
    testsupport::ChildOptions options;
    // RunProgram() is used directly because UnitProcess offers no such stream choice. On Linux a
    // write to /dev/full fails with ENOSPC, which is why the expected message ends in that error's
    // text.
    options.out = testsupport::Stream::DevFull;
    const testsupport::ProgramResult result =
        testsupport::RunProgram(ZORVANE_UNIT_PROGRAM, {GetParam(), "--ports-dir", m_ports.Ports()}, options);
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.exitCode, kUsageError);
    EXPECT_EQ(result.err, "zorvane-unit: write error: No space left on device\n");
    EXPECT_TRUE(Entries(m_ports.Ports()).empty());
}

// substr(2) cuts the two dashes, which a test name cannot hold: --help gives help.
INSTANTIATE_TEST_SUITE_P(Texts, UnwrittenTextTest, ::testing::Values("--help", "--version"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

// A regular file stands where the link would go. The program must refuse it with the file's path
// in the message, and the text read back at the end shows that it was neither replaced nor
// emptied.
TEST_F(UnitProgramTest, ExitsOneWhenItCannotLinkItself)
{
    std::ofstream(PortPath(4)) << "keep me";
    UnitProcess unit(Arguments(4));
    ASSERT_TRUE(unit.Started());
    EXPECT_EQ(unit.Wait(kProgramLimit), kCannotStart);
    EXPECT_EQ(unit.Stdout(), "");
    EXPECT_NE(unit.Stderr().find(PortPath(4) + " exists and is not a symbolic link"), std::string::npos)
        << unit.Stderr();
    std::ifstream in(PortPath(4));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

// message is only the beginning of the expected text, after the program's name; what follows it is
// free apart from a mention of --help.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments; // "@" stands for the ports directory
    const char* message;
};

const UsageCase kUsageCases[] = {
    {"nothing", {}, "--ports-dir is required"},
    {"no_port", {"--ports-dir", "@"}, "--port is required"},
    {"no_ports_dir", {"--port", "3"}, "--ports-dir is required"},
    {"empty_ports_dir", {"--ports-dir", "", "--port", "3"}, "--ports-dir needs a directory"},
    {"port_0", {"--ports-dir", "@", "--port", "0"}, "--port must be a number from 1 to 16"},
    {"port_17", {"--ports-dir", "@", "--port", "17"}, "--port must be a number from 1 to 16"},
    {"port_negative", {"--ports-dir", "@", "--port", "-3"}, "--port must be a number from 1 to 16"},
    {"port_not_a_number", {"--ports-dir", "@", "--port", "com3"}, "--port must be a number from 1 to 16"},
    {"port_with_trailing_text", {"--ports-dir", "@", "--port", "3x"}, "--port must be a number from 1 to 16"},
    {"port_empty", {"--ports-dir", "@", "--port", ""}, "--port must be a number from 1 to 16"},
    {"port_without_value", {"--ports-dir", "@", "--port"}, "--port needs a value"},
    {"port_twice", {"--ports-dir", "@", "--port", "3", "--port", "4"}, "--port is given twice"},
    {"state_other_letter", {"--ports-dir", "@", "--port", "3", "--state", "X"}, "--state must be R or T"},
    {"reply_bytes_5", {"--ports-dir", "@", "--port", "3", "--reply-bytes", "5"},
     "--reply-bytes must be a number from 0 to 4"},
    {"delay_negative", {"--ports-dir", "@", "--port", "3", "--delay", "-5"}, "--delay must be a number"},
    {"delay_too_long", {"--ports-dir", "@", "--port", "3", "--delay", "60001"}, "--delay must be a number"},
    {"gap_not_a_number", {"--ports-dir", "@", "--port", "3", "--gap", "1.5"}, "--gap must be a number"},
    {"reply_too_short", {"--ports-dir", "@", "--port", "3", "--reply", "FA78"}, "--reply must be 8 hexadecimal"},
    {"reply_too_long", {"--ports-dir", "@", "--port", "3", "--reply", "FA7852001"}, "--reply must be 8 hexadecimal"},
    {"reply_not_hex", {"--ports-dir", "@", "--port", "3", "--reply", "FA7G5200"}, "--reply must be 8 hexadecimal"},
    {"state_reply_too_short", {"--ports-dir", "@", "--port", "3", "--state-reply", "AABB"},
     "--state-reply must be 6 hexadecimal"},
    {"state_reply_of_4_bytes", {"--ports-dir", "@", "--port", "3", "--state-reply", "FA785200"},
     "--state-reply must be 6 hexadecimal"},
    {"state_reply_not_hex", {"--ports-dir", "@", "--port", "3", "--state-reply", "AABBCG"},
     "--state-reply must be 6 hexadecimal"},
    {"unknown_option", {"--ports-dir", "@", "--port", "3", "--speed", "9600"}, "unknown option '--speed'"},
    {"stray_argument", {"--ports-dir", "@", "--port", "3", "extra"}, "unexpected argument 'extra'"},
    {"flag_with_a_value", {"--ports-dir", "@", "--port", "3", "--silent=yes"}, "unknown option '--silent=yes'"},
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class UsageTest : public UnitProgramTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, ExitsSixtyFourWithAClearMessage)
{
    const UsageCase& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments)
        if (argument == "@")
            argument = m_ports.Ports();
    UnitProcess unit(arguments);
    ASSERT_TRUE(unit.Started());
    EXPECT_EQ(unit.Wait(kProgramLimit), kUsageError);
    // The position 0 demands that the message opens the output, so a usage text or another
    // complaint printed before it fails the test.
    EXPECT_EQ(unit.Stderr().rfind(std::string("zorvane-unit: ") + c.message, 0), 0u) << unit.Stderr();
    EXPECT_NE(unit.Stderr().find("--help"), std::string::npos) << unit.Stderr();
    EXPECT_EQ(unit.Stdout(), "");
    EXPECT_TRUE(Entries(m_ports.Ports()).empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, UsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace simtest
