/*
 * Turns one parsed command line into an exit code, with the text for standard output held back
 * until the command is over. RunCtl parses the arguments and hands them to Run. Run answers the
 * help, version, listing and mapping commands directly, and for the others installs the
 * diagnostics and message box sinks before it touches the link. Scan finds a port by probing, and
 * SendCommand does one exchange on a port. Both look at serial::CaughtSignal after their link
 * calls, so that a stop signal ends the work early. Results travel back as an Outcome, which
 * RunCtl writes out last.
 */
#include "cli/CtlProgram.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "cli/CtlArguments.h"
#include "cli/PortListing.h"
#include "cli/PortMapping.h"
#include "link/SerialLink.h"
#include "link/UnitProtocol.h"
#include "platform/common/diagnostics.h"
#include "platform/common/msgbox.h"
#include "platform/serial/port_map.h"
#include "platform/serial/signal_stop.h"
#include "platform/common/printable.h"
#include "platform/common/standard_output.h"

#ifndef ZORVANE_VERSION
#error "ZORVANE_VERSION must come from the build"
#endif

namespace ctl {

namespace {

// Starts the lines written to standard error here, and is also given to the message box sink, so
// both kinds of message look alike to a script.
constexpr const char* kPrefix = "zorvane-ctl: ";
// Shared by UsageError and HelpText, which both add the newline it lacks. The seven spaces on the
// second line match the width of "usage: ", so a new line of usage needs the same indent.
constexpr const char* kUsageLine = "usage: zorvane-ctl [-v] ports | scan | rx|tx|state [--port ComN]\n"
                                   "       zorvane-ctl map ComN DEVICE | unmap ComN | udev-rule ComN";

// Sends every message box to standard error for as long as it lives. Once
// a stop signal has come, the boxes of the exchange it cut short are not
// shown: the unit did not fail.
class MessageRouting {
public:
    // The printing sink is built once and copied into the lambda, so the lambda does not depend on
    // this object. The sink that was installed before is kept for the destructor.
    MessageRouting()
    {
        MessageBoxSink print = StderrMessageBoxSink(kPrefix);
        m_previous = SetMessageBoxSink([print](LPCTSTR text, UINT type) {
            // Checked at each message, not once at the start, because the signal may come in the
            // middle of an exchange. IDOK tells the caller the box was dismissed, so it carries on
            // as usual.
            if (serial::CaughtSignal() != 0)
                return IDOK;
            return print(text, type);
        });
    }
    ~MessageRouting() { SetMessageBoxSink(std::move(m_previous)); }
    // A copy would put the previous sink back when it died, while the original was still meant to
    // be routing.
    MessageRouting(const MessageRouting&) = delete;
    MessageRouting& operator=(const MessageRouting&) = delete;

private:
    MessageBoxSink m_previous;
};

// Switches the diagnostics channel on when asked to, and puts back what
// was there when it goes.
class DiagnosticsSwitch {
public:
    explicit DiagnosticsSwitch(bool verbose)
    {
        // Setting a sink returns the one it replaces, so the current sink is learned by swapping
        // in null and at once putting a copy back. m_previous keeps its own value for the
        // destructor.
        m_previous = SetDiagnosticSink(nullptr);
        SetDiagnosticSink(m_previous);
        // The environment is applied first and the option second, so -v has the last word. Without
        // -v, whatever the environment call left in place stays.
        EnableDiagnosticsFromEnvironment();
        if (verbose)
            SetDiagnosticSink(StderrDiagnosticSink());
    }
    ~DiagnosticsSwitch() { SetDiagnosticSink(std::move(m_previous)); }
    // Not copyable for the same reason as MessageRouting: the earlier sink must be put back once,
    // at the end of the scope.
    DiagnosticsSwitch(const DiagnosticsSwitch&) = delete;
    DiagnosticsSwitch& operator=(const DiagnosticsSwitch&) = delete;

private:
    DiagnosticSink m_previous;
};

// Gives the name in the form the link and the scan output use: 3 becomes "Com3".
CString PortName(int number)
{
    CString name;
    name.Format("Com%d", number);
    return name;
}

// What a command leaves for standard output, and its exit code.
struct Outcome {
    int code;
    // Empty means there is nothing to write, and RunCtl then skips standard output altogether.
    std::string output;
};

// Probes Com1 ... Com16 in turn on one link, as the panel's scan does, and
// stops at the first port that answers, or after the probe a stop signal
// cut short.
std::optional<int> Scan()
{
    // The link starts without a port name, since Probe is told the number of the port to try on
    // each round.
    CSerialLink link{CString()};
    for (int number = serial::kFirstPort; number <= serial::kLastPort; ++number) {
        // The answer is looked at before the signal, so a port that did answer is still returned
        // when a signal came during its probe.
        if (link.Probe(number))
            return number;
        if (serial::CaughtSignal() != 0)
            break;
    }
    // Empty covers both a full round without an answer and a scan cut short. Callers tell them
    // apart with CaughtSignal before they report that no port was found.
    return std::nullopt;
}

// Used for the diagnostic line only. Any byte other than the receive and transmit commands is
// shown as "State".
const char* CommandName(BYTE command)
{
    if (command == protocol::kCommandReceive)
        return "RX";
    if (command == protocol::kCommandTransmit)
        return "TX";
    return "State";
}

// These words are the program's output for rx, tx and state, so scripts depend on them. Any state
// byte other than the two known ones gives "none".
const char* StateWord(BYTE state)
{
    if (state == protocol::kStateReceive)
        return "RX";
    if (state == protocol::kStateTransmit)
        return "TX";
    return "none";
}

// Whether the state the unit reports is the one the command asked for.
bool StateAsCommanded(BYTE command, BYTE state)
{
    // The state command matches neither pair and would give false here, which is why SendCommand
    // settles that command before it asks.
    return (command == protocol::kCommandReceive && state == protocol::kStateReceive) ||
           (command == protocol::kCommandTransmit && state == protocol::kStateTransmit);
}

// One open-exchange-close cycle with the command byte; reports the state
// the unit gave.
Outcome SendCommand(BYTE command, const CString& port)
{
    CString note;
    note.Format("sending %s to %s", CommandName(command), port.GetString());
    Diagnostic(note);

    // One buffer serves both ways: it goes out with the command in its second byte, and the state
    // is read from it after Exchange.
    BYTE frame[protocol::kFrameLength] = {protocol::kLeadByte, command, protocol::kFillerByte,
                                          protocol::kFillerByte};
    CSerialLink link(port);
    if (!link.Open()) {
        // Nothing has been exchanged at this point, so the code is kExitUnavailable and no state
        // word is printed. After a stop signal the message routing keeps this box quiet.
        AfxMessageBox("Setup failed", MB_OK);
        return {kExitUnavailable, ""};
    }
    link.Exchange(frame);
    // The port is closed before any of the returns below, so a stop signal also leaves it closed.
    link.Close();
    if (serial::CaughtSignal() != 0)
        return {kExitNotAsAsked, ""}; // the program ends by the signal: nothing to report

    // The output is prepared before the reply is checked, because a state word is printed even
    // when the unit did not answer. The exit code tells the two cases apart.
    const BYTE state = frame[protocol::kStateByteIndex];
    const std::string output = std::string(StateWord(state)) + "\n";
    // Not the no-reply mark in byte 0: a real reply may begin with 0xFF.
    if (!link.ReplyReceived())
        return {kExitNotAsAsked, output};
    // Asking for the state has no wrong answer: once a reply came, the code is 0 whatever word is
    // printed.
    if (command == protocol::kCommandState)
        return {kExitOk, output};
    // For example, tx answered with the receive state prints "RX" and exits with 1, while the same
    // reply to rx prints "RX" and exits with 0.
    return {StateAsCommanded(command, state) ? kExitOk : kExitNotAsAsked, output};
}

// Prints the complaint, the usage text and a pointer to --help, then returns the code so that
// callers can pass it straight on. The error may quote the command line, hence Printable.
int UsageError(const std::string& error)
{
    std::fprintf(stderr, "%s%s\n%s\nTry 'zorvane-ctl --help' for more.\n", kPrefix, Printable(error).c_str(),
                 kUsageLine);
    return kExitUsage;
}

// Commands answered inside the switch return before the sinks are installed. What is left after it
// needs the link, and gets its port from --port or from a scan.
Outcome Run(const CtlArguments& arguments)
{
    switch (arguments.command) {
    case Command::Help:
        return {kExitOk, HelpText()};
    case Command::Version:
        return {kExitOk, VersionText() + "\n"};
    case Command::Ports:
        return {kExitOk, ListPorts()};
    case Command::Map:
    case Command::Unmap:
    case Command::UdevRule: {
        // All three read the port without testing it, so a parsed command of this kind must carry
        // one.
        const CommandResult result = arguments.command == Command::Map     ? MapPort(*arguments.port, arguments.device)
                                     : arguments.command == Command::Unmap ? UnmapPort(*arguments.port)
                                                                           : UdevRuleForPort(*arguments.port);
        // Messages are printed for successes as well as refusals. They go to standard error, which
        // keeps result.output clean for a pipe.
        for (const std::string& message : result.messages)
            std::fprintf(stderr, "%s%s\n", kPrefix, Printable(message).c_str());
        return {result.code, result.output};
    }
    case Command::None:
        // UsageError has already written its text, so the output stays empty.
        return {UsageError("no command given"), ""};
    default:
        break;
    }

    DiagnosticsSwitch diagnostics(arguments.verbose);
    // Neither object is used by name again: they work by staying alive until Run returns. Being
    // destroyed in reverse order, the message box sink is put back before the diagnostics sink.
    MessageRouting messages;

    if (arguments.command == Command::Scan) {
        if (const std::optional<int> found = Scan())
            return {kExitOk, std::string(PortName(*found).GetString()) + "\n"};
        if (serial::CaughtSignal() == 0)
            AfxMessageBox("Com port not found", MB_OK);
        // A scan that finds nothing exits with 1, as its question was answered. The same failure
        // ahead of rx, tx or state exits with 2 below, because the command was never sent.
        return {kExitNotAsAsked, ""};
    }

    std::optional<int> port = arguments.port;
    if (!port) {
        port = Scan();
        if (!port) {
            if (serial::CaughtSignal() == 0)
                AfxMessageBox("Com port not found", MB_OK);
            return {kExitUnavailable, ""};
        }
        Diagnostic(CString("unit found on ") + PortName(*port));
    }

    // Any command that is neither Rx nor Tx is sent as a state request, so a new link command must
    // be handled before this point.
    const BYTE command = arguments.command == Command::Rx   ? protocol::kCommandReceive
                         : arguments.command == Command::Tx ? protocol::kCommandTransmit
                                                            : protocol::kCommandState;
    return SendCommand(command, PortName(*port));
}

} // namespace

int RunCtl(const std::vector<std::string>& arguments)
{
    const CtlArguments parsed = ParseArguments(arguments);
    // A faulty command line stops here, so Run can take the parsed fields as they are.
    if (!parsed.error.empty()) {
        const int code = UsageError(parsed.error);
        std::fflush(stderr);
        return code;
    }
    Outcome outcome = Run(parsed);
    if (!outcome.output.empty()) {
        // Zero means the text was written. Any other value is an error number, which strerror
        // turns into words.
        if (const int error = WriteStandardOutput(outcome.output)) {
            // A broken pipe ends the program by its signal, silently.
            if (serial::CaughtSignal() == 0)
                std::fprintf(stderr, "%swrite error: %s\n", kPrefix, std::strerror(error));
            // A failed write replaces the command's own code. A full disk under "ports" gives 1,
            // while under --help it gives 64, so a usage code can also mean lost help text.
            const bool informational = parsed.command == Command::Help || parsed.command == Command::Version;
            outcome.code = informational ? kExitUsage : kExitWriteFailed;
        }
    }
    std::fflush(stderr);
    return outcome.code;
}

std::string VersionText()
{
    // The macro has to be a string for this to build. There is no newline here; Run adds it.
    return std::string("zorvane-ctl ") + ZORVANE_VERSION;
}

std::string HelpText()
{
    // Continues the usage text with the third line, so the start of this string must keep the same
    // indent. The exit codes and the built-in table are written out by hand below and must be
    // changed together with the constants and the port map.
    return std::string(kUsageLine) + "\n" +
           "       zorvane-ctl --help | --version\n"
           "\n"
           "Operates the receive/transmit changeover unit on its serial port.\n"
           "\n"
           "Commands:\n"
           "  ports            list Com1 ... Com16: the device each name resolves to,\n"
           "                   whether it is there, \"no permission\" when it is but\n"
           "                   may not be opened (and what would let you open it),\n"
           "                   what it is (USB identity, pseudo-terminal), and which\n"
           "                   processes have it open, where /proc shows them\n"
           "                   (\"held by PID (name)\"); nothing is opened\n"
           "  scan             probe Com1 ... Com16 in turn and print the first port\n"
           "                   the unit answers on (e.g. Com3)\n"
           "  rx               command the unit into receive\n"
           "  tx               command the unit into transmit\n"
           "  state            ask the unit for its state\n"
           "                   rx, tx and state print the state the unit reports:\n"
           "                   RX, TX, or none when it reports neither or does not\n"
           "                   answer\n"
           "  map ComN DEVICE  make the ports directory's entry for ComN a link to\n"
           "                   DEVICE, creating the directory the first time; a\n"
           "                   device node (/dev/ttyUSB0) is linked by its name in\n"
           "                   /dev/serial/by-id when it has one, a link named\n"
           "                   (/dev/serial/by-id/..., /dev/zorvane-com3) as given;\n"
           "                   an entry there is replaced (said on standard error);\n"
           "                   refused for what ports shows as no port; prints the\n"
           "                   entry and its target; nothing is opened\n"
           "  unmap ComN       remove ComN's entry from the ports directory (only a\n"
           "                   symbolic link)\n"
           "  udev-rule ComN   print a udev rule for the USB adapter behind ComN,\n"
           "                   matched on its vendor, product and serial number:\n"
           "                   it names it /dev/zorvane-comN, lets the user at the\n"
           "                   seat open it and keeps ModemManager from probing it\n"
           "\n"
           "Options:\n"
           "  --port ComN      send rx, tx or state to this port (Com1 ... Com16, any\n"
           "                   letter case) instead of scanning for the unit first\n"
           "  -v, --verbose    show diagnostics on standard error, such as which\n"
           "                   configuration step of a port failed and why;\n"
           "                   ZORVANE_DIAGNOSTICS=1 in the environment does the same\n"
           "  -h, --help       show this help and exit\n"
           "  --version        show the version and exit\n"
           "\n"
           "Exit codes:\n"
           "  0   the unit reported the state asked for (state: it answered);\n"
           "      scan: the unit was found; ports, --help, --version\n"
           "  1   the unit did not answer or reported another state;\n"
           "      scan: no unit found; or the output could not be written\n"
           "      (\"write error: ...\")\n"
           "  2   rx, tx, state: no unit found (\"Com port not found\"), or the port\n"
           "      could not be set up (\"Setup failed\"); map, unmap, udev-rule:\n"
           "      refused (no such device, no port, no symbolic link to remove, not\n"
           "      a USB adapter ...) or the ports directory could not be changed;\n"
           "      the reason is on standard error\n"
           "  64  usage error; --help, --version: the output could not be written\n"
           "  128+N  ended by signal N (SIGINT, SIGTERM, SIGHUP, SIGPIPE); a port in\n"
           "      use was closed and released first\n"
           "\n"
           "Messages go to standard error after \"zorvane-ctl: \"; bytes that do not\n"
           "print, in them and in the ports listing, are shown escaped (\\n, \\e,\n"
           "\\xHH, and \\\\ for a backslash).\n"
           "\n"
           "Ports:\n"
           "  If the ports directory $XDG_CONFIG_HOME/zorvane/ports (default\n"
           "  ~/.config/zorvane/ports) exists, it alone defines the ports: one entry a\n"
           "  port, named com1 ... com16 in lower case, each a symbolic link to a\n"
           "  device, for example\n"
           "    com3 -> /dev/serial/by-id/usb-<adapter>-if00-port0\n"
           "  A name without an entry has no device. Without that directory the\n"
           "  built-in table holds: Com1-Com8 are /dev/ttyUSB0-7, Com9-Com16 are\n"
           "  /dev/ttyACM0-7. A missing device, a dangling link or anything that is\n"
           "  not a terminal device is a port that cannot be opened.\n"
           "  The first map creates the directory, and from then on only its\n"
           "  entries count: map every port you use. For a stable name and access\n"
           "  without joining a group:\n"
           "    zorvane-ctl udev-rule Com3 | sudo tee /etc/udev/rules.d/70-zorvane.rules\n"
           "    sudo udevadm control --reload && sudo udevadm trigger\n"
           "    zorvane-ctl map Com3 /dev/zorvane-com3\n"
           "  A port is opened for exclusive use, which keeps out only programs that\n"
           "  lock it the same way; one that opened the device first without a lock\n"
           "  is not noticed. The ports listing names such holders.\n";
}

} // namespace ctl
