// The transceiver's rigctld run as a child: its arguments, its output in
// the log, the back-off of its restarts and the end of a set-up it
// refuses, with stand-in programs where the real rigctld cannot show the
// case (one that ends at once with a status of its choosing), and the
// real one otherwise.
#include "server/upstream/RigDaemon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tests/server/support/log_capture.h"
#include "tests/support/case_name.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class RigDaemonTest : public ::testing::Test {
protected:
    // A program in the test's own folder.
    std::string Script(const std::string& name, const std::string& body)
    {
        const std::string path = folder.Root() + "/" + name;
        {
            std::ofstream file(path);
            file << "#!/bin/sh\n" << body;
        }
        EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
        return path;
    }

    template <typename Done>
    bool RunUntil(Done done, std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io.run_one_for(10ms);
        }
        return true;
    }

    sim::ScopedPortsDirectory folder;
    asio::io_context io;
    servertest::LogCapture log;
};

TEST_F(RigDaemonTest, ArgumentsAreRigctldsOwnInItsOrder)
{
    server::RigDaemonSettings settings;
    settings.program = "/usr/bin/rigctld";
    settings.model = 3073;
    settings.device = "/dev/ttyUSB0";
    settings.speed = 19200;
    settings.conf = {"serial_handshake=None", "rts_state=OFF"};
    settings.ptt = "DTR";
    settings.pttDevice = "/dev/ttyUSB1";
    server::RigDaemon daemon(io, settings, {});
    EXPECT_EQ(daemon.Arguments(4600),
              (std::vector<std::string>{"-m", "3073", "-r", "/dev/ttyUSB0", "-s", "19200", "-C",
                                        "serial_handshake=None,rts_state=OFF", "-P", "DTR", "-p", "/dev/ttyUSB1",
                                        "-T", "127.0.0.1", "-t", "4600"}));
    settings.speed.reset();
    settings.conf.clear();
    settings.pttDevice.clear();
    settings.ptt = "RIG";
    server::RigDaemon plain(io, settings, {});
    EXPECT_EQ(plain.Arguments(4600), (std::vector<std::string>{"-m", "3073", "-r", "/dev/ttyUSB0", "-P", "RIG", "-T",
                                                               "127.0.0.1", "-t", "4600"}));
}

// Each line it writes is logged as the transceiver's; it keeps no
// descriptor of the server but the three standard ones.
TEST_F(RigDaemonTest, ItsOutputIsLoggedAndItHoldsOnlyTheStandardDescriptors)
{
    server::RigDaemonSettings settings;
    settings.program = Script("rigctld", "echo \"args: $*\"\necho 'to error' >&2\nls /proc/self/fd\nsleep 30\n");
    settings.device = "/dev/null";
    // One the server forgot to make close-on-exec (Asio's sockets are not).
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(leaky, 3);
    server::RigDaemon daemon(io, settings, {});
    std::string error;
    ASSERT_TRUE(daemon.Start(&error)) << error;
    ::close(leaky);
    ASSERT_TRUE(RunUntil([this] { return log.Contains("rigctld: to error") && log.Count("rigctld: ") >= 6; }))
        << log.All();
    EXPECT_TRUE(log.Contains("rigctld: args: -m 1 -r /dev/null -P RIG -T 127.0.0.1 -t " +
                             std::to_string(daemon.Port())))
        << log.All();
    // ls lists 0, 1, 2 and its own descriptor of the folder (3).
    for (const char* descriptor : {"rigctld: 0", "rigctld: 1", "rigctld: 2", "rigctld: 3"})
        EXPECT_EQ(log.Count(descriptor), 1u) << descriptor << "\n" << log.All();
    EXPECT_EQ(log.Count("rigctld: "), 6u) << log.All();
    EXPECT_FALSE(log.Contains("rigctld: " + std::to_string(leaky))) << log.All();
    const pid_t pid = daemon.Pid();
    ASSERT_GT(pid, 0);
    daemon.Stop();
    EXPECT_EQ(daemon.Pid(), 0);
    EXPECT_NE(::kill(pid, 0), 0) << "still there after Stop";
    EXPECT_TRUE(log.Contains("rigctld (process " + std::to_string(pid) + ") stopped")) << log.All();
}

// Signals ignored in the server (SIGPIPE by the server itself, SIGTERM and
// SIGHUP by whatever started it) are at their default in rigctld: an
// ignored SIGTERM would outlive the stop's and the server's end.
TEST_F(RigDaemonTest, SignalsTheServerIgnoresAreAtTheirDefaultInTheChild)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before[3] {};
    const int ignored[3] = {SIGPIPE, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(::sigaction(ignored[i], &ignore, &before[i]), 0);
    server::RigDaemonSettings settings;
    // The shell's own status line: sh leaves what it was given ignored.
    settings.program = Script("rigctld", "grep '^SigIgn:' /proc/$$/status\nsleep 30\n");
    settings.device = "/dev/null";
    server::RigDaemon daemon(io, settings, {});
    std::string error;
    const bool started = daemon.Start(&error);
    for (int i = 0; i < 3; ++i)
        ::sigaction(ignored[i], &before[i], nullptr);
    ASSERT_TRUE(started) << error;
    ASSERT_TRUE(RunUntil([this] { return log.Contains("rigctld: SigIgn:"); })) << log.All();
    const std::string all = log.All();
    // The tab after the name comes escaped through the log.
    std::smatch found;
    ASSERT_TRUE(std::regex_search(all, found, std::regex("rigctld: SigIgn:\\S*?([0-9a-f]{16})"))) << all;
    const unsigned long long mask = std::stoull(found[1].str(), nullptr, 16);
    for (const int signal : ignored)
        EXPECT_EQ(mask & (1ULL << (signal - 1)), 0u) << "signal " << signal << " ignored in the child\n" << all;
    daemon.Stop();
}

// A child that keeps ending is started again later each time, up to the
// longest back-off, and the log says how it ended each time.
TEST_F(RigDaemonTest, ARunThatKeepsEndingIsStartedAgainAfterADoublingBackOff)
{
    server::RigDaemonSettings settings;
    settings.program = Script("rigctld", "exit 3\n");
    settings.device = "/dev/null";
    server::RigDaemonTiming timing;
    timing.firstBackOff = 20ms;
    timing.longestBackOff = 80ms;
    server::RigDaemon daemon(io, settings, {}, timing);
    std::string error;
    ASSERT_TRUE(daemon.Start(&error)) << error;
    ASSERT_TRUE(RunUntil([this] { return log.Count("exited with status 3; starting it again in") >= 5; }))
        << log.All();
    std::vector<std::string> delays;
    for (const std::string& line : log.Lines())
        if (const std::size_t at = line.find("starting it again in "); at != std::string::npos)
            delays.push_back(line.substr(at + 21));
    delays.resize(5);
    EXPECT_EQ(delays, (std::vector<std::string>{"20 ms", "40 ms", "80 ms", "80 ms", "80 ms"})) << log.All();
}

// Status 2, or status 1 with words, before any connection: the set-up is
// refused, its words are logged first, and nothing is started again.
struct RefusalCase {
    const char* situation;
    int model;
    std::vector<std::string> conf;
    std::string says;
    const char* status;
};
TESTSUPPORT_PRINTS_SITUATION(RefusalCase)

class RigDaemonRefusalTest : public RigDaemonTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RigDaemonRefusalTest, TheRealRigctldIsRefusedInItsOwnWords)
{
    server::RigDaemonSettings settings;
    settings.program = ZORVANE_RIGCTLD;
    settings.model = GetParam().model;
    settings.device = "/dev/null";
    settings.conf = GetParam().conf;
    std::string refused;
    server::RigDaemon::Hooks hooks;
    hooks.refused = [&](const std::string& why) {
        refused = why;
        refused += log.Contains("rigctld: " + GetParam().says) ? " (words first)" : "";
    };
    server::RigDaemon daemon(io, settings, hooks);
    std::string error;
    ASSERT_TRUE(daemon.Start(&error)) << error;
    ASSERT_TRUE(RunUntil([&] { return !refused.empty(); })) << log.All();
    EXPECT_NE(refused.find(GetParam().status), std::string::npos) << refused;
    EXPECT_NE(refused.find("(words first)"), std::string::npos) << log.All();
    EXPECT_EQ(daemon.Pid(), 0);
    EXPECT_EQ(log.Count("started rigctld"), 1u) << log.All();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RigDaemonRefusalTest,
    ::testing::Values(RefusalCase{"unknown model", 999999, {}, "Unknown rig num 999999, or initialization error.",
                                  "exited with status 2"},
                      // rigctld takes at most 1000 characters of -C.
                      RefusalCase{"configuration too long", 1, {"rig_pathname=" + std::string(1200, 'a')},
                                  "Length of conf_parms exceeds internal maximum", "exited with status 1"}),
    testsupport::SituationName{});

// The same status after the server had connected is a run that ended,
// started again like any other.
TEST_F(RigDaemonTest, StatusTwoAfterAConnectionIsStartedAgain)
{
    server::RigDaemonSettings settings;
    settings.program = Script("rigctld", "exit 2\n");
    settings.device = "/dev/null";
    server::RigDaemonTiming timing;
    timing.firstBackOff = 20ms;
    std::uint64_t connections = 0;
    bool refused = false;
    server::RigDaemon::Hooks hooks;
    hooks.connections = [&connections] { return ++connections; }; // a new one at every look
    hooks.refused = [&refused](const std::string&) { refused = true; };
    server::RigDaemon daemon(io, settings, hooks, timing);
    std::string error;
    ASSERT_TRUE(daemon.Start(&error)) << error;
    ASSERT_TRUE(RunUntil([this] { return log.Count("exited with status 2; starting it again") >= 2; })) << log.All();
    EXPECT_FALSE(refused);
}

TEST(RigDaemonPath, FindsAnExecutableOnPathAndNothingElse)
{
    sim::ScopedPortsDirectory folder;
    const std::string plain = folder.Root() + "/plain";
    const std::string runs = folder.Root() + "/runs";
    ASSERT_EQ(::mkdir(plain.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(runs.c_str(), 0700), 0);
    std::ofstream(plain + "/rigctld") << "not executable\n";
    std::ofstream(runs + "/rigctld") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((runs + "/rigctld").c_str(), 0700), 0);
    const char* before = std::getenv("PATH");
    const std::string saved = before ? before : "";
    ::setenv("PATH", (plain + ":" + runs).c_str(), 1);
    EXPECT_EQ(server::RigDaemon::FindOnPath("rigctld"), runs + "/rigctld");
    ::setenv("PATH", plain.c_str(), 1);
    EXPECT_EQ(server::RigDaemon::FindOnPath("rigctld"), "");
    ::setenv("PATH", saved.c_str(), 1);
}

// Entries of PATH that name a folder by the working one (empty, ".",
// "bin") are not searched: a rigctld there is whatever lies where the
// server was started from.
class RigDaemonRelativePath : public ::testing::TestWithParam<const char*> {};

TEST_P(RigDaemonRelativePath, IsNotSearched)
{
    sim::ScopedPortsDirectory folder;
    const std::string bin = folder.Root() + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    for (const std::string& program : {folder.Root() + "/rigctld", bin + "/rigctld"}) {
        std::ofstream(program) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    }
    char* before = ::getcwd(nullptr, 0);
    ASSERT_NE(before, nullptr);
    const std::string savedFolder = before;
    std::free(before);
    const char* pathBefore = std::getenv("PATH");
    const std::string savedPath = pathBefore ? pathBefore : "";
    ASSERT_EQ(::chdir(folder.Root().c_str()), 0);
    ::setenv("PATH", GetParam(), 1);
    const std::string found = server::RigDaemon::FindOnPath("rigctld");
    ::setenv("PATH", (std::string(GetParam()) + ":" + bin).c_str(), 1);
    const std::string foundAfter = server::RigDaemon::FindOnPath("rigctld");
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_EQ(::chdir(savedFolder.c_str()), 0);
    EXPECT_EQ(found, "");
    EXPECT_EQ(foundAfter, bin + "/rigctld"); // the absolute entry after it
}

std::string RelativePathName(const ::testing::TestParamInfo<const char*>& info)
{
    static const char* const names[] = {"Empty", "TwoEmpty", "Dot", "Relative", "DotSlash", "MixedEmptyAndRelative"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Entries, RigDaemonRelativePath, ::testing::Values("", ":", ".", "bin", "./bin", "::bin:"),
                         RelativePathName);

} // namespace
