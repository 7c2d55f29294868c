// zorvaned's control socket as its clients meet it: the real program on a
// simulated unit behind a pseudo-terminal, a raw client on its socket, and
// Hamlib's rigctl keying beside it. Each test has its own XDG_RUNTIME_DIR.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/SocketPath.h"
#include "sim/SimulatedUnit.h"
#include "tests/server/support/line_socket.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/scoped_variable.h"

#ifndef ZORVANED_PATH
#error "ZORVANED_PATH must name the built zorvaned"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using servertest::Clock;
using servertest::LineSocket;
using servertest::WithoutLineEnd;

constexpr int kPort = 3;
const std::string kRigctlPrefix = "listening for rigctl on 127.0.0.1:";

std::string OwnClientName()
{
    return std::string(program_invocation_short_name).substr(0, 15) + "[" + std::to_string(::getpid()) + "]";
}

mode_t ModeOf(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

bool IsSocket(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.Error().empty()) << home.Error();
        path = control::DefaultSocketPath();
        ASSERT_FALSE(path.empty());
        unit = std::make_unique<sim::SimulatedUnit>(home.Ports(), kPort);
        ASSERT_TRUE(unit->Start()) << unit->Error();
    }

    static testsupport::ChildOptions ServerOptions()
    {
        testsupport::ChildOptions options;
        options.err = testsupport::Stream::AsOutput;
        options.endsWithThisProcess = true;
        options.endGrace = 5s;
        return options;
    }

    static std::vector<std::string> Arguments(std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments{"--port", "Com3", "--listen", "127.0.0.1:0", "--flrig", "off", "--web", "off", "--verbose"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // Starts the server and waits until it listens for rigctl, which it
    // does after the control socket.
    std::unique_ptr<testsupport::RunningProgram> StartServer(std::vector<std::string> extra = {})
    {
        auto started = std::make_unique<testsupport::RunningProgram>(ZORVANED_PATH, Arguments(extra), ServerOptions());
        EXPECT_TRUE(started->Failure().empty()) << started->Failure();
        const std::string line = started->LineContaining(kRigctlPrefix, 10s);
        EXPECT_FALSE(line.empty()) << started->OutputSoFar();
        if (!line.empty())
            rigctlPort = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(kRigctlPrefix) + kRigctlPrefix.size())));
        return started;
    }

    LineSocket Connect()
    {
        std::optional<LineSocket> socket = LineSocket::ConnectLocal(path);
        EXPECT_TRUE(socket.has_value()) << path;
        return std::move(socket).value_or(LineSocket(-1));
    }

    static json ReadJson(LineSocket& socket)
    {
        const std::optional<std::string> line = socket.ReadLine();
        if (!line)
            return nullptr;
        return json::parse(WithoutLineEnd(*line), nullptr, false);
    }

    static json Ask(LineSocket& socket, const std::string& line)
    {
        if (!socket.Send(line + "\n"))
            return "<write failed>";
        return ReadJson(socket);
    }

    // The next state event on a watch whose unit is `unit`, passing over
    // the others; null when none came in time.
    static json NextStateWith(LineSocket& watcher, const std::string& unit)
    {
        for (;;) {
            const json line = ReadJson(watcher);
            if (line.is_null() || (line.value("event", "") == "state" && line["unit"] == unit))
                return line;
        }
    }

    testsupport::ProgramResult Rigctl(std::vector<std::string> command)
    {
        std::vector<std::string> arguments{"-m", "2", "-r", "127.0.0.1:" + std::to_string(rigctlPort)};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return testsupport::RunProgram(ZORVANE_RIGCTL, arguments, 30s);
    }

    sim::ScopedPortsDirectory home{sim::Home::Whole};
    std::string path;
    std::unique_ptr<sim::SimulatedUnit> unit;
    std::uint16_t rigctlPort = 0;
};

// Key, state and unkey through the socket switch the simulated unit, the
// answers carry its cycle, and the server's log names the control client.
TEST_F(ControlSocketTest, RequestsSwitchTheUnitAndTheLogNamesTheClient)
{
    const auto server = StartServer();
    EXPECT_NE(server->OutputSoFar().find("listening for control on " + path), std::string::npos)
        << server->OutputSoFar();
    LineSocket socket = Connect();

    const json keyed = Ask(socket, R"({"request":"key","id":1})");
    EXPECT_EQ(keyed["answer"], "key");
    EXPECT_EQ(keyed["id"], 1);
    EXPECT_EQ(keyed["outcome"], "done");
    EXPECT_EQ(keyed["unit"], "TX");
    EXPECT_EQ(keyed["port"], kPort);
    EXPECT_EQ(keyed["read"], 4);
    EXPECT_EQ(unit->State(), 'T');

    const json state = Ask(socket, R"({"request":"state","id":2})");
    EXPECT_EQ(state["outcome"], "done");
    EXPECT_EQ(state["unit"], "TX");
    EXPECT_EQ(state["read"], 4);

    const json unkeyed = Ask(socket, R"({"request":"unkey","id":3})");
    EXPECT_EQ(unkeyed["outcome"], "done");
    EXPECT_EQ(unkeyed["unit"], "RX");
    EXPECT_EQ(unit->State(), 'R');

    const json refused = Ask(socket, R"({"request":"force-rx","id":4})");
    EXPECT_EQ(refused["outcome"], "refused");
    EXPECT_EQ(Ask(socket, R"({"request":"goodbye"})")["answer"], "goodbye");

    EXPECT_FALSE(server->LineContaining("PTT " + OwnClientName() + " control asked TX", 10s).empty())
        << server->OutputSoFar();
}

// A watch gets the station at once, then a key and an unkey from rigctl
// as they happen, with who keyed.
TEST_F(ControlSocketTest, AWatchSeesAKeyFromRigctl)
{
    const auto server = StartServer();
    LineSocket watcher = Connect();
    EXPECT_EQ(Ask(watcher, R"({"request":"watch"})")["answer"], "watch");
    const json first = ReadJson(watcher);
    EXPECT_EQ(first["event"], "state");
    EXPECT_EQ(first["keyed"], nullptr);

    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    const json keyed = NextStateWith(watcher, "TX");
    ASSERT_FALSE(keyed.is_null());
    EXPECT_EQ(keyed["port"], kPort);
    EXPECT_EQ(keyed["keyed"]["protocol"], "rigctl");
    EXPECT_TRUE(keyed["keyed"]["by"].get<std::string>().starts_with("127.0.0.1:")) << keyed;

    EXPECT_EQ(Rigctl({"T", "0"}).out, "");
    const json unkeyed = NextStateWith(watcher, "RX");
    ASSERT_FALSE(unkeyed.is_null());
    EXPECT_EQ(unkeyed["keyed"], nullptr);
}

// A watch that asks for the log gets its last lines, then each new one;
// one that does not gets none.
TEST_F(ControlSocketTest, AWatchThatAsksForTheLogGetsItsLines)
{
    const auto server = StartServer();
    LineSocket quiet = Connect();
    EXPECT_EQ(Ask(quiet, R"({"request":"watch"})")["answer"], "watch");
    LineSocket logged = Connect();
    EXPECT_EQ(Ask(logged, R"({"request":"watch","log":true})")["answer"], "watch");
    EXPECT_EQ(ReadJson(logged)["event"], "state");
    // The start's own lines come first.
    bool listening = false;
    for (json line = ReadJson(logged); !line.is_null() && line.value("event", "") == "log"; line = ReadJson(logged))
        if (line["line"].get<std::string>().find("listening for control on") != std::string::npos) {
            listening = true;
            break;
        }
    EXPECT_TRUE(listening);

    EXPECT_EQ(Rigctl({"T", "1"}).out, "");
    bool keyLine = false;
    for (json line = ReadJson(logged); !line.is_null(); line = ReadJson(logged))
        if (line.value("event", "") == "log" && line["line"].get<std::string>().find("asked TX (T 1)") != std::string::npos) {
            EXPECT_EQ(line["level"], "info") << line;
            keyLine = true;
            break;
        }
    EXPECT_TRUE(keyLine);
    // The other watcher has the state, and no log line before it.
    EXPECT_EQ(ReadJson(quiet)["event"], "state");
    const json next = NextStateWith(quiet, "TX");
    EXPECT_EQ(next["event"], "state");
    EXPECT_EQ(Rigctl({"T", "0"}).out, "");
    for (json line = ReadJson(quiet); !line.is_null(); line = ReadJson(quiet)) {
        EXPECT_NE(line.value("event", ""), "log") << line;
        if (line.value("event", "") == "state" && line["unit"] == "RX")
            break;
    }
}

// A control client that keyed and went away without its goodbye is
// unkeyed; one that said goodbye leaves the unit keyed.
TEST_F(ControlSocketTest, ADroppedKeyerIsUnkeyedAndAGoodbyeLeavesTheKey)
{
    const auto server = StartServer();
    for (const bool goodbye : {true, false}) {
        SCOPED_TRACE(goodbye ? "goodbye" : "dropped");
        LineSocket keyer = Connect();
        EXPECT_EQ(Ask(keyer, R"({"request":"key"})")["unit"], "TX");
        ASSERT_EQ(unit->State(), 'T');
        if (goodbye) {
            EXPECT_EQ(Ask(keyer, R"({"request":"goodbye"})")["answer"], "goodbye");
            EXPECT_EQ(keyer.ReadUntilClosed(), "");
        } else {
            keyer.Close();
        }
        // Both have ended once the server has taken another connection
        // after them: a state cycle says what the unit is.
        LineSocket observer = Connect();
        if (goodbye) {
            EXPECT_EQ(Ask(observer, R"({"request":"state"})")["unit"], "TX");
            EXPECT_EQ(unit->State(), 'T');
            EXPECT_EQ(Ask(observer, R"({"request":"unkey"})")["unit"], "RX");
        } else {
            EXPECT_TRUE(WaitUntil([&] { return unit->State() == 'R'; })) << server->OutputSoFar();
            EXPECT_EQ(Ask(observer, R"({"request":"state"})")["unit"], "RX");
        }
    }
}

// A socket left by a killed server is replaced by the next one; SIGTERM
// removes it at the end.
TEST_F(ControlSocketTest, AStaleSocketIsReplacedAndAStopRemovesIt)
{
    {
        const auto killed = StartServer();
        ASSERT_TRUE(IsSocket(path));
        ASSERT_TRUE(killed->Signal(SIGKILL));
        ASSERT_TRUE(killed->WaitFor(10s).has_value());
    }
    ASSERT_TRUE(IsSocket(path));
    const auto server = StartServer();
    EXPECT_NE(server->OutputSoFar().find("replaced the control socket " + path +
                                         " of a server that ended without closing it"),
              std::string::npos)
        << server->OutputSoFar();
    // A watch, which needs no cycle with the unit: one killed in the
    // middle of a cycle may leave the terminal's exclusive flag behind.
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, R"({"request":"watch"})")["outcome"], "done");
    EXPECT_EQ(ReadJson(socket)["event"], "state");
    ASSERT_TRUE(server->Signal(SIGTERM));
    const testsupport::ProgramResult result = server->Finish();
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_FALSE(IsSocket(path));
    EXPECT_EQ(ModeOf(control::DefaultSocketDirectory()), 0700u);
}

// A second server for the same socket does not start, and names the
// first one's process; the first goes on serving.
TEST_F(ControlSocketTest, ASecondServerIsRefusedNamingTheFirstOnesPid)
{
    const auto first = StartServer();
    const testsupport::ProgramResult second = testsupport::RunProgram(ZORVANED_PATH, Arguments(), [] {
        testsupport::ChildOptions options;
        options.endsWithThisProcess = true;
        return options;
    }());
    EXPECT_EQ(second.exitCode, 2) << second.err;
    EXPECT_NE(second.err.find("cannot take the control socket: another server listens on " + path + " (pid " +
                              std::to_string(first->Pid()) + ", zorvaned)"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find("listening for rigctl"), std::string::npos) << second.err;
    LineSocket socket = Connect();
    EXPECT_EQ(Ask(socket, R"({"request":"state"})")["outcome"], "done");
}

// The socket's directory must be private: an existing one open to others
// is refused, and left as it was.
TEST_F(ControlSocketTest, ADirectoryOpenToOthersIsRefused)
{
    const std::string directory = control::DefaultSocketDirectory();
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    const testsupport::ProgramResult result = testsupport::RunProgram(ZORVANED_PATH, Arguments(), 20s);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("cannot take the control socket: " + directory +
                              " is open to group or others (mode 0755)"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(ModeOf(directory), 0755u);
}

// No control socket: with --control off, and without XDG_RUNTIME_DIR
// when no path is given. Either way one line says so, and the server
// serves its other clients. --control PATH puts it where it is told.
TEST_F(ControlSocketTest, WhereTheSocketIsOrWhyThereIsNone)
{
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool runtime;
        std::string logged;
        std::string socket; // empty: none anywhere
    };
    const std::string own = home.Root() + "/elsewhere/ctl.socket";
    ASSERT_EQ(::mkdir((home.Root() + "/elsewhere").c_str(), 0700), 0);
    const Case cases[] = {
        {"--control off", {"--control", "off"}, true, "no control socket (--control off)", ""},
        {"no XDG_RUNTIME_DIR", {}, false,
         "no control socket: XDG_RUNTIME_DIR is not set to an absolute path (--control PATH names one)", ""},
        {"--control PATH", {"--control", own}, false, "listening for control on " + own, own},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        std::optional<testsupport::ScopedVariable> unset;
        if (!each.runtime)
            unset.emplace("XDG_RUNTIME_DIR", nullptr);
        const auto server = StartServer(each.extra);
        EXPECT_NE(server->OutputSoFar().find(each.logged), std::string::npos) << server->OutputSoFar();
        EXPECT_FALSE(IsSocket(path));
        if (!each.socket.empty()) {
            std::optional<LineSocket> socket = LineSocket::ConnectLocal(each.socket);
            ASSERT_TRUE(socket.has_value());
            EXPECT_EQ(Ask(*socket, R"({"request":"state"})")["outcome"], "done");
        }
        EXPECT_EQ(Rigctl({"t"}).out, "0\n");
    }
}

} // namespace
