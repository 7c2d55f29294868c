// zorvane-unit: a simulated changeover unit on a pseudo-terminal, linked as
// com<N> in a ports directory, answering until SIGINT, SIGTERM or SIGHUP.
//
// Exit status: 0 after a signal ended it, 1 when it could not start (the
// port taken by a running unit among the reasons) or the line failed, 64 on
// a usage error (for --help and --version also an output that could not be
// written).

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/printable.h"
#include "platform/common/standard_streams.h"
#include "platform/serial/port_map.h"
#include "sim/SimulatedUnit.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr int kLongestWaitMs = 60000;

constexpr const char* kUsage =
    "usage: zorvane-unit --ports-dir DIR --port N [options]\n"
    "\n"
    "Simulates the changeover unit on a pseudo-terminal and links it as\n"
    "DIR/comN, so that the port \"ComN\" of a program using DIR as its ports\n"
    "directory reaches it. Prints the link on one line, answers until SIGINT,\n"
    "SIGTERM or SIGHUP (a closed terminal; not when started ignoring it, as\n"
    "under nohup), then removes the link. When DIR is the ports directory\n"
    "the programs use ($XDG_CONFIG_HOME/zorvane/ports), it says so on\n"
    "standard error, and at its end when DIR is left mapping no port.\n"
    "\n"
    "One unit a port: while it runs it holds a lock on DIR/.comN.lock, and a\n"
    "second unit for the same port refuses to start. A link left by a unit\n"
    "that was killed (kill -9) holds no lock and is replaced.\n"
    "\n"
    "  --ports-dir DIR   ports directory (created if missing)\n"
    "  --port N          port number, 1 to 16\n"
    "  --state R|T       state at start (default R)\n"
    "  --silent          obey commands but never answer\n"
    "  --reply-bytes K   send only the first K (0 to 4) bytes of each reply\n"
    "  --delay MS        wait MS milliseconds before answering (0 to 60000)\n"
    "  --gap MS          wait at least MS milliseconds between reply bytes\n"
    "                    (0 to 60000)\n"
    "  --garbage         answer with 00 13 11 AA\n"
    "  --flood           after a reply, repeat it without end\n"
    "  --reply HEX8      answer every frame with these 4 bytes, e.g. FA785200\n"
    "  --state-reply HEX6\n"
    "                    answer with these 3 bytes as bytes 0, 1 and 3 of each\n"
    "                    reply and the state in byte 2, e.g. AABBCC: AA BB 52 CC\n"
    "  --verbose         print each frame and reply on standard error\n"
    "  --help            print this help and exit\n"
    "  --version         print the version and exit\n"
    "\n"
    "--reply wins over --garbage, --garbage over --state-reply, --silent over\n"
    "all.\n"
    "Exit status: 0 when stopped by a signal, 1 when it cannot start (also\n"
    "when another unit runs on the port) or the line fails, 64 on a usage\n"
    "error (for --help and --version also an output that cannot be\n"
    "written). Paths and values in messages show bytes that do not print as\n"
    "escapes (\\n, \\e, \\xHH).\n";

struct Options {
    std::string portsDirectory;
    int port = 0;
    std::uint8_t state = 'R';
    sim::Behaviour behaviour;
    bool verbose = false;
    bool help = false;
    bool version = false;
};

std::optional<int> ParseNumber(std::string_view text, int low, int high)
{
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || last != end || value < low || value > high)
        return std::nullopt;
    return value;
}

// N bytes written as 2N hexadecimal digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> ParseHexBytes(std::string_view text)
{
    if (text.size() != 2 * N)
        return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char* first = text.data() + 2 * i;
        const auto [last, error] = std::from_chars(first, first + 2, bytes[i], 16);
        if (error != std::errc{} || last != first + 2)
            return std::nullopt;
    }
    return bytes;
}

// Fills options from the command line; the message of a usage error, or
// empty when the line is sound.
std::string Parse(int argc, char** argv, Options& options)
{
    bool seenDirectory = false;
    bool seenPort = false;
    std::string seen = " ";
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help") {
            options.help = true;
            return {};
        }
        if (option == "--version") {
            options.version = true;
            return {};
        }
        if (option.substr(0, 2) != "--" || option.size() == 2)
            return "unexpected argument '" + std::string(option) + "'";
        if (seen.find(" " + std::string(option) + " ") != std::string::npos)
            return std::string(option) + " is given twice";
        seen += std::string(option) + " ";

        if (option == "--silent") {
            options.behaviour.silent = true;
            continue;
        }
        if (option == "--garbage") {
            options.behaviour.garbage = true;
            continue;
        }
        if (option == "--flood") {
            options.behaviour.flood = true;
            continue;
        }
        if (option == "--verbose") {
            options.verbose = true;
            continue;
        }

        const bool takesValue = option == "--ports-dir" || option == "--port" || option == "--state" ||
                                option == "--reply-bytes" || option == "--delay" || option == "--gap" ||
                                option == "--reply" || option == "--state-reply";
        if (!takesValue)
            return "unknown option '" + std::string(option) + "'";
        if (i + 1 >= argc)
            return std::string(option) + " needs a value";
        const std::string_view value = argv[++i];

        if (option == "--ports-dir") {
            if (value.empty())
                return "--ports-dir needs a directory";
            options.portsDirectory = value;
            seenDirectory = true;
        } else if (option == "--port") {
            const auto port = ParseNumber(value, 1, 16);
            if (!port)
                return "--port must be a number from 1 to 16, not '" + std::string(value) + "'";
            options.port = *port;
            seenPort = true;
        } else if (option == "--state") {
            if (value != "R" && value != "T")
                return "--state must be R or T, not '" + std::string(value) + "'";
            options.state = static_cast<std::uint8_t>(value[0]);
        } else if (option == "--reply-bytes") {
            const auto count = ParseNumber(value, 0, 4);
            if (!count)
                return "--reply-bytes must be a number from 0 to 4, not '" + std::string(value) + "'";
            options.behaviour.replyBytes = *count;
        } else if (option == "--delay" || option == "--gap") {
            const auto ms = ParseNumber(value, 0, kLongestWaitMs);
            if (!ms)
                return std::string(option) + " must be a number of milliseconds from 0 to " +
                       std::to_string(kLongestWaitMs) + ", not '" + std::string(value) + "'";
            (option == "--delay" ? options.behaviour.delay : options.behaviour.gap) = std::chrono::milliseconds{*ms};
        } else if (option == "--reply") {
            const auto bytes = ParseHexBytes<4>(value);
            if (!bytes)
                return "--reply must be 8 hexadecimal digits (4 bytes), not '" + std::string(value) + "'";
            options.behaviour.fixedReply = bytes;
        } else {
            const auto bytes = ParseHexBytes<3>(value);
            if (!bytes)
                return "--state-reply must be 6 hexadecimal digits (3 bytes), not '" + std::string(value) + "'";
            options.behaviour.stateReply = bytes;
        }
    }
    if (!seenDirectory)
        return "--ports-dir is required";
    if (!seenPort)
        return "--port is required";
    return {};
}

sim::SimulatedUnit* g_unit = nullptr;

extern "C" void OnStopSignal(int)
{
    if (g_unit)
        g_unit->RequestStop();
}

// Whether SIGHUP was ignored when we were started: nohup asks a program to
// outlive its terminal, so a hang-up then must not stop the unit.
bool HangUpIgnoredAtStart()
{
    struct sigaction current{};
    return sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void SetStopHandler(void (*handler)(int), bool onHangUp)
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: poll returns EINTR and the loop looks at the stop flag
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Left at its default, a hang-up (the terminal we ran in closed) would
    // kill us with the link still there, for the next unit's terminal to
    // be reached under a name that is not its own.
    if (onHangUp)
        sigaction(SIGHUP, &action, nullptr);
}

void PrintError(const std::string& message)
{
    std::fprintf(stderr, "zorvane-unit: %s\n", Printable(message).c_str());
}

// Whether directory is the ports directory the programs use, where a
// unit's link stands beside the user's own entries and goes when it ends.
bool IsUsersPortsDirectory(const std::string& directory)
{
    const std::string own = serial::PortsDirectory();
    std::error_code error;
    return !own.empty() && std::filesystem::equivalent(directory, own, error) && !error;
}

// Once the unit's link is gone from the user's ports directory, it may map
// no port: the programs then find no unit at all, not even through the
// built-in table.
void SayWhenNoPortIsLeft(bool usersDirectory)
{
    if (usersDirectory && serial::PortsDirectoryMapsNoPort())
        PrintError(serial::NoPortsDefinedText());
}

// The help or the version on standard output; a usage error when it could
// not be written, so that a script never takes a lost text for printed.
int PrintText(const std::string& text)
{
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        PrintError(std::string("write error: ") + std::strerror(errno));
        return kExitUsage;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything is opened: a closed standard descriptor would be given
    // to the pseudo-terminal, and our messages would go down the line.
    if (!MakeStandardDescriptorsSafe())
        return kExitFailure;

    Options options;
    // Messages carry paths and values from outside: they are printed with
    // every byte that does not print escaped, so that a name cannot move
    // the cursor, recolour the terminal or fake a second line.
    if (const std::string problem = Parse(argc, argv, options); !problem.empty()) {
        std::fprintf(stderr, "zorvane-unit: %s\nTry 'zorvane-unit --help'.\n", Printable(problem).c_str());
        return kExitUsage;
    }
    if (options.help)
        return PrintText(kUsage);
    if (options.version)
        return PrintText("zorvane-unit " ZORVANE_VERSION "\n");

    sim::SimulatedUnit unit(options.portsDirectory, options.port, options.behaviour);
    unit.SetState(options.state);
    if (options.verbose)
        unit.SetTrace([](const std::string& line) { std::fprintf(stderr, "zorvane-unit: %s\n", line.c_str()); });

    // A reader of our output that went away must not kill us before the
    // link is removed.
    std::signal(SIGPIPE, SIG_IGN);
    // Installed before the link exists, so that a signal right after the
    // line below is never lost.
    const bool onHangUp = !HangUpIgnoredAtStart();
    g_unit = &unit;
    SetStopHandler(OnStopSignal, onHangUp);

    if (!unit.Prepare()) {
        PrintError(unit.Error());
        return kExitFailure;
    }
    // Standard output's first line is the link, which scripts wait for.
    const bool usersDirectory = IsUsersPortsDirectory(options.portsDirectory);
    if (usersDirectory)
        PrintError(options.portsDirectory + " is the ports directory the programs use: while it exists, its "
                   "entries alone are their ports, and this unit's entry goes when the unit ends");
    std::printf("zorvane-unit: Com%d -> %s (link %s)\n", options.port, Printable(unit.DevicePath()).c_str(),
                Printable(unit.LinkPath()).c_str());
    std::fflush(stdout);

    const bool ok = unit.Run();
    // The cleanup is quick; a second signal must not cut it short.
    SetStopHandler(SIG_IGN, onHangUp);
    unit.Stop();
    if (!ok)
        PrintError(unit.Error());
    SayWhenNoPortIsLeft(usersDirectory);
    return ok ? 0 : kExitFailure;
}
