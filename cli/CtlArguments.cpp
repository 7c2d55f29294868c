/*
 * Turns the words of the command line into a CtlArguments in two passes. The loop reads each word
 * by itself, recording options, the command and its operands; the chain after it checks whether
 * the options fit the command, which has to wait because options may stand before the command.
 * Faults from both passes go through one lambda that keeps the first text, and parsing goes on
 * after a fault so that a later --help is still seen.
 */
#include "cli/CtlArguments.h"

#include <string_view>

#include "platform/serial/port_map.h"

namespace ctl {

namespace {

std::optional<Command> CommandNamed(std::string_view name)
{
    if (name == "ports")
        return Command::Ports;
    if (name == "scan")
        return Command::Scan;
    if (name == "rx")
        return Command::Rx;
    if (name == "tx")
        return Command::Tx;
    if (name == "state")
        return Command::State;
    if (name == "watch")
        return Command::Watch;
    if (name == "map")
        return Command::Map;
    if (name == "unmap")
        return Command::Unmap;
    if (name == "udev-rule")
        return Command::UdevRule;
    return std::nullopt;
}

bool TakesPort(Command command)
{
    // These commands address a unit on a serial port. MayGoDirect and TakesControl build on this
    // set, so a command added here is accepted with --direct and --control as well.
    return command == Command::Rx || command == Command::Tx || command == Command::State;
}

// The commands that go to zorvaned while it runs.
bool MayGoDirect(Command command)
{
    return TakesPort(command) || command == Command::Scan || command == Command::Ports;
}

bool TakesControl(Command command)
{
    return MayGoDirect(command) || command == Command::Watch;
}

// How many words follow a command: ComN, and for map DEVICE.
std::size_t OperandCount(Command command)
{
    if (command == Command::Map)
        return 2;
    if (command == Command::Unmap || command == Command::UdevRule)
        return 1;
    return 0;
}

const char* OperandUsage(Command command)
{
    if (command == Command::Map)
        return "map needs a port name and a device (map ComN DEVICE)";
    if (command == Command::Unmap)
        return "unmap needs a port name (unmap ComN)";
    // The fallback text is right because the caller asks when operands are missing, and the one
    // other command with a nonzero OperandCount is udev-rule.
    return "udev-rule needs a port name (udev-rule ComN)";
}

} // namespace

CtlArguments ParseArguments(const std::vector<std::string>& arguments)
{
    CtlArguments result;
    bool help = false;
    bool version = false;
    bool portGiven = false;
    bool controlGiven = false;
    std::vector<std::string> operands;

    // Only the first fault is reported: later ones are often its echo
    // (a missing --port value makes the next word look like a command).
    auto fail = [&result](std::string text) {
        if (result.error.empty())
            result.error = std::move(text);
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];

        if (word == "--help" || word == "-h") {
            help = true;
        } else if (word == "--version") {
            version = true;
        } else if (word == "-v" || word == "--verbose") {
            result.verbose = true;
        } else if (word == "--port" || word.starts_with("--port=")) {
            std::string value;
            if (word == "--port") {
                if (i + 1 == arguments.size()) {
                    fail("option '--port' needs a port name (Com1 ... Com16)");
                    continue;
                }
                // Stepping i past the value keeps the loop from reading it as a command: "--port
                // Com3 rx" gives port 3 and then the command rx.
                value = arguments[++i];
            } else {
                value = word.substr(std::string_view("--port=").size());
            }
            if (portGiven) {
                // The repeated option's value has already been consumed here, so it cannot turn up
                // as a stray word in the next round.
                fail("option '--port' given more than once");
                continue;
            }
            portGiven = true;
            result.port = serial::PortNumber(value);
            if (!result.port)
                fail("invalid port '" + value + "' (expected Com1 ... Com16)");
        } else if (word == "--control" || word.starts_with("--control=")) {
            std::string value;
            if (word == "--control") {
                // A next word that is an option is the path left out, not
                // a path: one beginning with "--" goes as --control=PATH.
                if (i + 1 == arguments.size() || arguments[i + 1].starts_with("--")) {
                    fail("option '--control' needs the path of zorvaned's control socket");
                    continue;
                }
                value = arguments[++i];
            } else {
                value = word.substr(std::string_view("--control=").size());
            }
            if (controlGiven) {
                fail("option '--control' given more than once");
                continue;
            }
            controlGiven = true;
            if (value.empty())
                fail("option '--control' needs the path of zorvaned's control socket");
            // Stored even when empty: the error is already recorded by then, and a line with an
            // error is not run.
            result.control = value;
        } else if (word == "--direct") {
            result.direct = true;
        } else if (word == "--force") {
            result.force = true;
        } else if (word == "--yes") {
            result.yes = true;
        } else if (word == "--json") {
            result.json = true;
        } else if (word.size() > 1 && word[0] == '-') {
            // A lone "-" does not come here, as the size test lets it through to be taken as a
            // command or an operand.
            fail("unknown option '" + word + "'");
        } else if (result.command == Command::None) {
            if (const std::optional<Command> command = CommandNamed(word))
                result.command = *command;
            else
                fail("unknown command '" + word + "'");
        } else if (operands.size() < OperandCount(result.command)) {
            // Operands are collected once the command is known, up to its count. "map Com3
            // /dev/ttyUSB0" fills both places; a third word is reported as unexpected.
            operands.push_back(word);
        } else {
            fail("unexpected argument '" + word + "'");
        }
    }

    if (help || version) {
        // Asking for help clears a fault found earlier on the line and skips the checks below.
        // With both options given, help is chosen over version.
        result.command = help ? Command::Help : Command::Version;
        result.error.clear();
        return result;
    }
    // One branch at most runs, so the order decides which misuse is named: "tx --force --yes" is
    // told about --force, not --yes. If the loop has already recorded a fault, fail keeps that
    // one.
    if (result.command == Command::None)
        fail("no command given");
    else if (portGiven && !TakesPort(result.command))
        fail("option '--port' applies to rx, tx and state only");
    else if (result.direct && !MayGoDirect(result.command))
        fail("option '--direct' applies to rx, tx, state, scan and ports only");
    else if (controlGiven && !TakesControl(result.command))
        fail("option '--control' applies to rx, tx, state, scan, ports and watch only");
    else if (result.direct && controlGiven)
        fail("options '--direct' and '--control' exclude each other");
    else if (result.force && result.command != Command::Rx)
        fail("option '--force' applies to rx only");
    else if (result.force && result.direct)
        fail("option '--force' asks zorvaned for the forced RX: not with '--direct'");
    else if (result.force && portGiven)
        fail("option '--force' applies to zorvaned's own unit: not with '--port'");
    else if (result.yes && !result.force)
        fail("option '--yes' applies to rx --force only");
    else if (result.json && result.command != Command::Watch)
        fail("option '--json' applies to watch only");
    else if (operands.size() < OperandCount(result.command))
        fail(OperandUsage(result.command));
    else if (!operands.empty()) {
        // Reached when no option clashed and the operand count is complete, so the first operand
        // is the port name. Run dereferences port for these commands and relies on an unreadable
        // name having set error here.
        result.port = serial::PortNumber(operands[0]);
        if (!result.port)
            fail("invalid port '" + operands[0] + "' (expected Com1 ... Com16)");
        if (operands.size() > 1)
            result.device = operands[1];
    }
    return result;
}

} // namespace ctl
