// zorvane-ctl's command line, as any words at all: the input split at its
// NUL bytes, each piece one argument (as the kernel hands them over).
//
// Besides crashes and the sanitizers' findings, each run checks what the
// parser's header promises: a line without an error names a command, a
// port only 1..16: for rx, tx and state only from a --port value that
// names it, for map, unmap and udev-rule always, from a word that names it; help and version come without an error; the same line
// parses the same way twice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CtlArguments.h"
#include "platform/serial/port_map.h"
#include "tests/fuzz/scripted_line.h"

namespace {

bool Same(const ctl::CtlArguments& one, const ctl::CtlArguments& other)
{
    return one.command == other.command && one.port == other.port && one.device == other.device &&
           one.verbose == other.verbose && one.error == other.error;
}

bool TakesPortOption(ctl::Command command)
{
    return command == ctl::Command::Rx || command == ctl::Command::Tx || command == ctl::Command::State;
}

// map, unmap and udev-rule name their port as a word of their own.
bool NamesPort(ctl::Command command)
{
    return command == ctl::Command::Map || command == ctl::Command::Unmap || command == ctl::Command::UdevRule;
}

bool PortNamed(const std::vector<std::string>& words, int number)
{
    for (const std::string& word : words)
        if (serial::PortNumber(word) == number)
            return true;
    return false;
}

// True when one of the words gives --port this number: "--port=V" or
// "--port" followed by V, with V naming the port.
bool PortGiven(const std::vector<std::string>& words, int number)
{
    constexpr std::string_view kJoined = "--port=";
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view value;
        if (words[i].starts_with(kJoined))
            value = std::string_view(words[i]).substr(kJoined.size());
        else if (words[i] == "--port" && i + 1 < words.size())
            value = words[i + 1];
        else
            continue;
        if (serial::PortNumber(value) == number)
            return true;
    }
    return false;
}

bool Contains(const std::vector<std::string>& words, std::string_view word)
{
    for (const std::string& w : words)
        if (w == word)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::KeepErrorOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= input.size();) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        words.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
    if (size == 0)
        words.clear();

    const ctl::CtlArguments parsed = ctl::ParseArguments(words);
    fuzz::Check(Same(parsed, ctl::ParseArguments(words)), "the same line parsed two ways");

    using ctl::Command;
    if (parsed.command == Command::Help || parsed.command == Command::Version) {
        fuzz::Check(parsed.error.empty(), "help or version with an error: " + parsed.error);
        fuzz::Check(Contains(words, "--help") || Contains(words, "-h") || Contains(words, "--version"),
                    "help or version without being asked for");
        return 0;
    }
    if (!parsed.error.empty())
        return 0;
    fuzz::Check(parsed.command != Command::None, "no command and no error");
    if (NamesPort(parsed.command)) {
        fuzz::Check(parsed.port.has_value(), "map, unmap or udev-rule without a port and without an error");
        if (parsed.port)
            fuzz::Check(PortNamed(words, *parsed.port), "port " + std::to_string(*parsed.port) + " never named");
        fuzz::Check(parsed.command == ctl::Command::Map || parsed.device.empty(), "a device for no map");
        fuzz::Check(parsed.command != ctl::Command::Map || Contains(words, parsed.device), "a device never given");
        return 0;
    }
    fuzz::Check(parsed.device.empty(), "a device for no map");
    if (parsed.port) {
        fuzz::Check(TakesPortOption(parsed.command), "a port for a command that takes none");
        fuzz::Check(*parsed.port >= serial::kFirstPort && *parsed.port <= serial::kLastPort,
                    "port " + std::to_string(*parsed.port) + " outside Com1 ... Com16");
        fuzz::Check(PortGiven(words, *parsed.port), "port " + std::to_string(*parsed.port) + " never given");
    } else {
        for (const std::string& word : words)
            fuzz::Check(word != "--port" && !word.starts_with("--port="), "--port given, yet no port and no error");
    }
    return 0;
}
