/*
 * Carries one command from its words to an exit code. RunCtl parses the line and Run chooses the
 * way: help, listing and mapping are answered at once, while rx, tx and state go to a connected
 * server or else to the serial port in one open-exchange-close cycle. Both ways produce an
 * Outcome, whose text RunCtl writes last; watch prints its events itself as they come. Scoped
 * objects hold the process-wide sinks for messages, diagnostics and refusals while Run works. The
 * caught stop signal is shared state, consulted after blocking steps so that an interruption is
 * not reported as a failure.
 */
#include "cli/CtlProgram.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "cli/Confirmation.h"
#include "cli/CtlArguments.h"
#include "cli/EventText.h"
#include "cli/PortListing.h"
#include "cli/PortMapping.h"
#include "control/ControlClient.h"
#include "control/SocketPath.h"
#include "link/SerialLink.h"
#include "link/UnitProtocol.h"
#include "platform/common/diagnostics.h"
#include "platform/common/msgbox.h"
#include "platform/serial/open_report.h"
#include "platform/serial/port_map.h"
#include "platform/serial/serial.h"
#include "platform/serial/signal_stop.h"
#include "platform/common/printable.h"
#include "platform/common/standard_output.h"

#ifndef ZORVANE_VERSION
#error "ZORVANE_VERSION must come from the build"
#endif

namespace ctl {

namespace {

constexpr const char* kProgram = "zorvane-ctl";
constexpr const char* kPrefix = "zorvane-ctl: ";
// Printed by UsageError after a fault and used by HelpText as its opening lines, so a change here
// shows in both.
constexpr const char* kUsageLine =
    "usage: zorvane-ctl [-v] ports | scan | rx|tx|state [--port ComN]\n"
    "                   [--direct | --control PATH]\n"
    "       zorvane-ctl [-v] rx --force [--yes] | watch [--json] [--control PATH]\n"
    "       zorvane-ctl map ComN DEVICE | unmap ComN | udev-rule ComN";

// How long zorvaned may take to answer. It answers within 200 ms for a
// unit that answers, and within the unit's read time-out (about 1 s) and
// the line's settling time (0.5 s) for one that does not; the rest is
// margin for a busy machine.
constexpr std::chrono::milliseconds kServerPatience{5000};

// Whether the last command took the stop signal that came as its end.
bool g_signalWasTheEnd = false;

// Sends every message box to standard error for as long as it lives. Once
// a stop signal has come, the boxes of the exchange it cut short are not
// shown: the unit did not fail.
class MessageRouting {
public:
    MessageRouting()
    {
        // The printing sink is captured by value, so the lambda that is installed does not refer
        // back to this object.
        MessageBoxSink print = StderrMessageBoxSink(kPrefix);
        m_previous = SetMessageBoxSink([print](LPCTSTR text, UINT type) {
            // The box is answered as if it had been acknowledged, so the code that raised it
            // carries on to its own clean-up.
            if (serial::CaughtSignal() != 0)
                return IDOK;
            return print(text, type);
        });
    }
    ~MessageRouting() { SetMessageBoxSink(std::move(m_previous)); }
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
        // The current sink is learned by replacing it, since the setter hands back the one before.
        // It is put back at once, so that without -v or the environment's request the channel
        // stays as it was.
        m_previous = SetDiagnosticSink(nullptr);
        SetDiagnosticSink(m_previous);
        EnableDiagnosticsFromEnvironment(kProgram);
        // Comes after the environment's setting, so that -v has the last word on which sink is in
        // place.
        if (verbose)
            SetDiagnosticSink(StderrDiagnosticSink(kProgram));
    }
    ~DiagnosticsSwitch() { SetDiagnosticSink(std::move(m_previous)); }
    DiagnosticsSwitch(const DiagnosticsSwitch&) = delete;
    DiagnosticsSwitch& operator=(const DiagnosticsSwitch&) = delete;

private:
    DiagnosticSink m_previous;
};

// Says on standard error, once a port, why a port was refused for want of
// permission and what would let the user open it: without it a port the
// user may not open looks like no unit at all. For as long as it lives.
class AccessRefusals {
public:
    AccessRefusals()
    {
        // The lambda holds this object's address, which is why the class cannot be copied and why
        // the destructor takes the sink out before m_told is destroyed.
        m_previous = serial::SetAccessRefusedSink(
            [this](std::string_view name, const std::string& path, const std::string& advice) {
                // The insertion fails for a name already in the set, and the refusal is then
                // passed over. Scanning for the unit and opening a port afterwards can meet the
                // same refusal twice.
                if (!m_told.insert(std::string(name)).second)
                    return;
                // The name and the note pass through Printable since a path may hold bytes that
                // would disturb a terminal. An empty path is replaced by a general wording.
                std::fprintf(stderr, "%s%s: %s\n", kPrefix, Printable(std::string(name)).c_str(),
                             Printable(NoPermissionNote(path.empty() ? "its device" : path, advice)).c_str());
                std::fflush(stderr);
            });
    }
    ~AccessRefusals() { serial::SetAccessRefusedSink(std::move(m_previous)); }
    AccessRefusals(const AccessRefusals&) = delete;
    AccessRefusals& operator=(const AccessRefusals&) = delete;

private:
    serial::AccessRefusedSink m_previous;
    std::set<std::string> m_told;
};

CString PortName(int number)
{
    CString name;
    name.Format("Com%d", number);
    return name;
}

// What a command leaves for standard output, and its exit code.
struct Outcome {
    int code;
    // Complete text with its newline, or empty when there is nothing to print; RunCtl skips the
    // write in that case.
    std::string output;
};

// Probes Com1 ... Com16 in turn on one link, as the panel's scan does, and
// stops at the first port that answers, or after the probe a stop signal
// cut short.
std::optional<int> Scan()
{
    CSerialLink link{CString()};
    for (int number = serial::kFirstPort; number <= serial::kLastPort; ++number) {
        // The answer is looked at before the signal, so a port whose unit replied is still
        // returned when a stop arrived during its probe.
        if (link.Probe(number))
            return number;
        if (serial::CaughtSignal() != 0)
            break;
    }
    return std::nullopt;
}

const char* CommandName(BYTE command)
{
    if (command == protocol::kCommandReceive)
        return "RX";
    if (command == protocol::kCommandTransmit)
        return "TX";
    return "State";
}

const char* StateWord(BYTE state)
{
    if (state == protocol::kStateReceive)
        return "RX";
    if (state == protocol::kStateTransmit)
        return "TX";
    // A byte that matches neither state is reported as a word of its own and not as an error; the
    // exit code is decided elsewhere.
    return "none";
}

// Whether the state the unit reports is the one the command asked for.
bool StateAsCommanded(BYTE command, BYTE state)
{
    // This is false for the state command, which asks for no particular state. Both callers
    // therefore deal with that command before they come here.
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

    // The same buffer carries the command out and the reply back: Exchange is given the frame, and
    // the state byte is read from it afterwards.
    BYTE frame[protocol::kFrameLength] = {protocol::kLeadByte, command, protocol::kFillerByte,
                                          protocol::kFillerByte};
    CSerialLink link(port);
    if (!link.Open()) {
        // The box goes to standard error through MessageRouting, which Run has to have in place
        // before it calls this.
        AfxMessageBox("Setup failed", MB_OK);
        return {kExitUnavailable, ""};
    }
    link.Exchange(frame);
    // Closed before the signal is looked at, so that an interrupted exchange gives the port back
    // too.
    link.Close();
    if (serial::CaughtSignal() != 0)
        return {kExitNotAsAsked, ""}; // the program ends by the signal: nothing to report

    // The word is made up before the reply is checked, because a unit that did not answer still
    // gets a line on standard output.
    const BYTE state = frame[protocol::kStateByteIndex];
    const std::string output = std::string(StateWord(state)) + "\n";
    // Not the no-reply mark in byte 0: a real reply may begin with 0xFF.
    if (!link.ReplyReceived())
        return {kExitNotAsAsked, output};
    // For state, having a reply is the success, whatever the word: a unit that reports neither RX
    // nor TX prints "none" and still gives kExitOk.
    if (command == protocol::kCommandState)
        return {kExitOk, output};
    // A reply alone is not enough for rx and tx. An rx answered with the transmit state prints TX
    // and ends with kExitNotAsAsked.
    return {StateAsCommanded(command, state) ? kExitOk : kExitNotAsAsked, output};
}

std::string SocketPath(const CtlArguments& arguments)
{
    // An explicit path replaces the default altogether. The result can be empty, which the
    // messages in Watch and Run allow for.
    return arguments.control ? *arguments.control : control::DefaultSocketPath();
}

// What stands behind the control socket's path.
enum class Server {
    Absent,      // no zorvaned runs there: the port is worked directly
    Connected,   // the client is connected to it
    Unreachable, // a socket is there but could not be reached: the error says why
};

Server FindServer(control::ControlClient& client, const std::string& path, std::string* error)
{
    // Handed over before connecting, so that the descriptor is already in place for the connection
    // attempt as well as for the waits that follow.
    client.SetInterruptDescriptor(serial::InterruptDescriptor());
    if (client.Connect(path, error))
        return Server::Connected;
    // With no server the program works as it always has, diagnostics
    // included: nothing is said about the socket.
    return client.ServerAbsent() ? Server::Absent : Server::Unreachable;
}

void ReportUnreachable(const std::string& error)
{
    // The advice is joined to the error because every caller stops here rather than falling back:
    // a socket that exists may belong to a server that is using the port.
    AfxMessageBox(CString((error + "; --direct works on the port itself").c_str()), MB_OK);
}

// The station as zorvaned sees it now: the first state event of a watch,
// which costs the unit no cycle. The connection stays a watcher.
std::optional<control::Station> StationNow(control::ControlClient& client, std::string* error)
{
    control::Request watch;
    watch.kind = control::RequestKind::Watch;
    if (!client.Send(watch, error))
        return std::nullopt;
    // One deadline covers the whole loop. Lines that are not the awaited one use up the time and
    // do not extend it, so a busy server cannot hold the caller for longer.
    const auto deadline = std::chrono::steady_clock::now() + kServerPatience;
    for (;;) {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a zero wait repeated in a
        // tight loop. Past the deadline the value can be negative, and the call below raises it to
        // zero.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::optional<control::ServerLine> line =
            client.NextLine(std::max(left, std::chrono::milliseconds::zero()), error);
        if (!line) {
            // No line while still connected and without a signal means that the time ran out, and
            // the text is set here: 5000 ms gives "no answer within 5 s". Otherwise error keeps
            // what NextLine left in it.
            if (client.Connected() && serial::CaughtSignal() == 0)
                *error = "no answer within " + std::to_string(kServerPatience.count() / 1000) + " s";
            return std::nullopt;
        }
        // A watch answer with the outcome Done does not end the loop: it says that the watch was
        // accepted, and the station itself comes in a later event.
        if (line->answer && line->answer->request == control::RequestKind::Watch &&
            line->answer->outcome != control::Outcome::Done) {
            *error = std::string("zorvaned refused to report the station: ") +
                     control::OutcomeText(line->answer->outcome) +
                     (line->answer->reason.empty() ? "" : " (" + line->answer->reason + ")");
            return std::nullopt;
        }
        // Events of other kinds are passed over, and the loop reads on until a state event or the
        // deadline.
        if (line->event && line->event->kind == control::EventKind::State)
            return line->event->station;
    }
}

std::string PortLine(const std::optional<int>& port)
{
    return port ? std::string(PortName(*port).GetString()) : std::string();
}

// The state byte of the answer's own cycle, when it had one; else the
// station's state after the request, as the byte a unit would send.
BYTE ReportedState(const control::Answer& answer)
{
    // The length check protects the index: a reply too short to hold the state byte falls through
    // to the unit's reported state.
    if (answer.reply.size() > protocol::kStateByteIndex)
        return static_cast<BYTE>(answer.reply[protocol::kStateByteIndex]);
    if (answer.unit == control::UnitReport::Rx)
        return protocol::kStateReceive;
    if (answer.unit == control::UnitReport::Tx)
        return protocol::kStateTransmit;
    return 0;
}

void Say(const std::string& text)
{
    AfxMessageBox(CString(text.c_str()), MB_OK);
}

std::string Because(const control::Answer& answer, const char* otherwise)
{
    return answer.reason.empty() ? otherwise : answer.reason;
}

// What zorvaned's answer means for the command: the output and the exit
// code the direct way gives for the same result.
Outcome FromAnswer(Command command, const control::Answer& answer)
{
    const BYTE commandByte = command == Command::Rx   ? protocol::kCommandReceive
                             : command == Command::Tx ? protocol::kCommandTransmit
                                                      : protocol::kCommandState;
    const BYTE state = ReportedState(answer);
    const std::string word = std::string(StateWord(state)) + "\n";
    // These record which texts the server has already sent. The cases below add their own wording
    // when it is missing, so the user reads it once whichever side supplied it.
    bool setupSaid = false;
    bool notFoundSaid = false;
    for (const std::string& message : answer.messages) {
        setupSaid = setupSaid || message == "Setup failed";
        notFoundSaid = notFoundSaid || message == "Com port not found";
        // Shown before the outcome is judged, so the server's own messages stand ahead of any
        // conclusion drawn here.
        Say(message);
    }
    switch (answer.outcome) {
    case control::Outcome::Done:
        if (command == Command::State)
            return {kExitOk, word};
        // Done means that the request was carried out, not that the unit obeyed: a tx that is Done
        // with the receive state prints RX and gives kExitNotAsAsked.
        return {StateAsCommanded(commandByte, state) ? kExitOk : kExitNotAsAsked, word};
    case control::Outcome::NoReply:
        return {kExitNotAsAsked, word};
    case control::Outcome::SetupFailed:
        if (!setupSaid)
            Say("Setup failed");
        return {kExitUnavailable, ""};
    case control::Outcome::NoUnit:
        if (!notFoundSaid)
            Say("Com port not found");
        // The same code as when the direct way of rx, tx or state finds no unit, so a script need
        // not know which way was taken.
        return {kExitUnavailable, ""};
    case control::Outcome::Stopping:
        Say("zorvaned is shutting down: nothing was done");
        return {kExitUnavailable, ""};
    case control::Outcome::Superseded:
        Say("superseded: " + Because(answer, "a later request came first"));
        // The state is printed although the request lost, so standard output still tells how the
        // unit stands.
        return {kExitNotAsAsked, word};
    case control::Outcome::KeptInTx:
        // The advice on forcing is added for rx alone, as ParseArguments accepts --force with no
        // other command.
        Say("the unit stays in TX: " + Because(answer, "the transceiver may still be keyed") +
            (command == Command::Rx ? " (rx --force switches it once you are sure the transceiver is not transmitting)"
                                    : ""));
        return {kExitNotAsAsked, word};
    case control::Outcome::Refused:
        Say("refused: " + Because(answer, "zorvaned does not allow it"));
        return {kExitNotAsAsked, word};
    case control::Outcome::Failed:
        // Leaves the switch for the general failure text after it, which is also where an outcome
        // without a case would end up.
        break;
    }
    Say("failed: " + Because(answer, "zorvaned gave no reason"));
    return {kExitNotAsAsked, word};
}

// The capital N marks the default. AskOnTerminal accepts "y" and "yes", so a bare Enter declines
// and leaves the unit alone.
constexpr const char* kForcePrompt =
    "Force the unit to RX although the transceiver has not confirmed that it is unkeyed.\n"
    "Switching under power can damage the receiver. Is the transceiver NOT transmitting? [y/N] ";

// rx, tx and state through zorvaned. `goDirect` is set, with the
// connection closed, when --port names another port than the server's:
// that port is then worked directly.
Outcome AskServer(const CtlArguments& arguments, control::ControlClient& client, const std::string& path,
                  bool* goDirect)
{
    std::string error;
    // Captures the path by reference and is called within this function only, so the reference
    // stays valid.
    const auto serverFailed = [&path](const std::string& why) {
        Say("zorvaned at " + path + ": " + why);
    };
    // Without --port the server's own unit is meant, and there is nothing to compare. With it, the
    // station is asked first, so that a command meant for one unit is not sent to another.
    if (arguments.port) {
        const std::optional<control::Station> station = StationNow(client, &error);
        if (!station) {
            // After a stop signal nothing is said: the wait was cut short and the server did not
            // fail.
            if (serial::CaughtSignal() == 0)
                serverFailed(error);
            return {kExitUnavailable, ""};
        }
        // With no unit known, the server may be about to find it on this
        // very port: whether that is another port than its own is not
        // known, and the port is left alone.
        if (!station->port) {
            serverFailed("it knows of no unit now, so whether " + PortLine(arguments.port) +
                         " is its port is not known; --direct works on the port itself");
            client.Close(true);
            return {kExitUnavailable, ""};
        }
        // Both sides hold a number here, so this compares ports. With the server on Com3 and
        // --port Com5, Run is told to work Com5 itself; with --port Com3 the request goes on to
        // the server.
        if (station->port != arguments.port) {
            Diagnostic(CString(("zorvaned works on " + PortLine(station->port) + ": " + PortLine(arguments.port) +
                                " is worked directly")
                                   .c_str()));
            client.Close(true);
            *goDirect = true;
            // An empty result that Run discards, because it looks at goDirect before it uses the
            // outcome.
            return {};
        }
    }

    control::Request request;
    // Tx and state are tested first, so the last two choices belong to rx: ForceRx with --force,
    // Unkey without it.
    request.kind = arguments.command == Command::Tx      ? control::RequestKind::Key
                   : arguments.command == Command::State ? control::RequestKind::State
                   : arguments.force                     ? control::RequestKind::ForceRx
                                                         : control::RequestKind::Unkey;
    if (arguments.force) {
        // Asked before the request is sent, so the server has been told nothing while the operator
        // thinks. With --yes the terminal is not opened at all.
        const Confirmation confirmation =
            arguments.yes ? Confirmation::Confirmed : AskOnTerminal(kForcePrompt, serial::InterruptDescriptor());
        switch (confirmation) {
        case Confirmation::Confirmed:
            break;
        case Confirmation::NoTerminal:
            // Counted as a usage error, because the command line can settle it: with --yes the
            // same call needs no terminal.
            Say("rx --force needs the operator's word that the transceiver is not transmitting: answer its "
                "prompt on a terminal, or give --yes");
            client.Close(true);
            return {kExitUsage, ""};
        case Confirmation::Declined:
            Say("the forced RX was not confirmed: nothing was done");
            client.Close(true);
            return {kExitNotAsAsked, ""};
        case Confirmation::Interrupted:
            // No message here: the interrupt descriptor ended the wait, and the operator who
            // stopped the program needs no explanation.
            return {kExitNotAsAsked, ""};
        }
        // The other answers have all returned by now, so the flag goes out with a forced request
        // that --yes or the operator has confirmed.
        request.confirmed = true;
    }

    Diagnostic(CString((std::string("asking zorvaned at ") + path + ": " + control::RequestText(request.kind)).c_str()));
    const std::optional<control::Answer> answer = client.Ask(request, kServerPatience, &error);
    if (!answer) {
        // Whether the unit switched is not known: the command is not
        // repeated on the port, where it would race the server.
        if (serial::CaughtSignal() == 0)
            serverFailed(error + " (the command is not repeated on the port directly)");
        return {kExitNotAsAsked, ""};
    }
    Diagnostic(CString((std::string("zorvaned answered ") + control::OutcomeText(answer->outcome) +
                        (answer->reason.empty() ? "" : ": " + answer->reason))
                           .c_str()));
    // Worked out before the goodbye, since whether a failed goodbye matters depends on the command
    // having succeeded.
    Outcome outcome = FromAnswer(arguments.command, *answer);

    // The goodbye keeps what this client keyed keyed; without it the
    // server would take tx back as soon as the connection ends.
    if (!client.Goodbye(kServerPatience, &error) && arguments.command == Command::Tx && outcome.code == kExitOk &&
        serial::CaughtSignal() == 0) {
        serverFailed("the goodbye was not answered (" + error + "): the server takes the key back");
        // The exit code alone changes. Standard output still shows the state the unit reported,
        // which was true when it answered but will not last.
        outcome.code = kExitNotAsAsked;
    }
    return outcome;
}

// The line `ports` adds for a running zorvaned; empty when none runs.
std::string ServerLine(const CtlArguments& arguments)
{
    // With --direct the server is not contacted, and the listing stands without a line about it.
    if (arguments.direct)
        return "";
    const std::string path = SocketPath(arguments);
    control::ControlClient client;
    std::string error;
    switch (FindServer(client, path, &error)) {
    case Server::Absent:
        return "";
    case Server::Unreachable:
        // Returned as text and not sent through Say, as Run installs no MessageRouting for ports.
        // The listing itself succeeded, so an unreachable server does not change the exit code.
        return "zorvaned: " + Printable(error) + "\n";
    case Server::Connected:
        break;
    }
    const std::optional<control::Station> station = StationNow(client, &error);
    // Closed before the result is looked at, so the connection is given up on both paths.
    client.Close(true);
    if (!station)
        return "zorvaned at " + Printable(path) + ": " + Printable(error) + "\n";
    return "zorvaned at " + Printable(path) + ": " +
           (station->port ? "its unit on " + PortLine(station->port) : std::string("no unit known")) + "\n";
}

// scan while zorvaned runs: refused, since a probe of each port would
// race the server's own cycles on its unit.
std::optional<Outcome> ScanRefused(const CtlArguments& arguments)
{
    // An empty result means that the scan may go ahead: here because the user asked for it, below
    // because no server runs.
    if (arguments.direct)
        return std::nullopt;
    const std::string path = SocketPath(arguments);
    control::ControlClient client;
    std::string error;
    switch (FindServer(client, path, &error)) {
    case Server::Absent:
        return std::nullopt;
    case Server::Unreachable:
        // A server that cannot be reached may still be working its unit, so the scan is refused
        // here as well.
        ReportUnreachable(error);
        return Outcome{kExitUnavailable, ""};
    case Server::Connected:
        break;
    }
    // Wanted for the wording of the refusal only. If the station cannot be learned, the text
    // leaves that part out and the scan is still refused.
    const std::optional<control::Station> station = StationNow(client, &error);
    client.Close(true);
    // The query was interrupted, so the refusal text is left unsaid.
    if (serial::CaughtSignal() != 0)
        return Outcome{kExitUnavailable, ""};
    std::string where;
    if (station)
        where = station->port ? " with its unit on " + PortLine(station->port) : " with no unit known";
    Say("zorvaned runs at " + path + where +
        ": a scan would race its cycles with the unit; state asks the server, --direct scans anyway");
    return Outcome{kExitUnavailable, ""};
}

// watch: the station's events, one line each, until a stop signal.
Outcome Watch(const CtlArguments& arguments)
{
    const std::string path = SocketPath(arguments);
    control::ControlClient client;
    std::string error;
    switch (FindServer(client, path, &error)) {
    case Server::Absent:
        // An empty path means that there was no place to look for a socket, which calls for a
        // different remedy than a server that is not running.
        Say(path.empty() ? "no zorvaned to watch: there is no control socket (XDG_RUNTIME_DIR is not set)"
                         : "no zorvaned to watch at " + path);
        return {kExitUnavailable, ""};
    case Server::Unreachable:
        Say(error);
        return {kExitUnavailable, ""};
    case Server::Connected:
        break;
    }
    control::Request watch;
    watch.kind = control::RequestKind::Watch;
    if (!client.Send(watch, &error)) {
        Say("zorvaned at " + path + ": " + error);
        return {kExitUnavailable, ""};
    }
    for (;;) {
        std::string raw;
        // Waits without a time limit, as a quiet station may send nothing for hours; the interrupt
        // descriptor set in FindServer is what lets a signal end it. The unparsed line is kept in
        // raw for --json.
        const std::optional<control::ServerLine> line = client.NextLine(control::kNoLimit, &error, &raw);
        if (!line) {
            if (const int signal = serial::CaughtSignal()) {
                // SIGINT and SIGTERM are the normal way to end a watch and give kExitOk. Another
                // caught signal, such as SIGHUP, leaves the flag false and gives kExitNotAsAsked.
                g_signalWasTheEnd = signal == SIGINT || signal == SIGTERM;
                return {g_signalWasTheEnd ? kExitOk : kExitNotAsAsked, ""};
            }
            // No signal was caught, so the connection itself failed or was ended, and the client's
            // error says how.
            Say("zorvaned at " + path + ": " + error);
            return {kExitNotAsAsked, ""};
        }
        if (line->answer) {
            // A refusal ends the command, since no events would follow it.
            if (line->answer->request == control::RequestKind::Watch &&
                line->answer->outcome != control::Outcome::Done) {
                Say(std::string("zorvaned refused the watch: ") + control::OutcomeText(line->answer->outcome) +
                    (line->answer->reason.empty() ? "" : " (" + line->answer->reason + ")"));
                return {kExitUnavailable, ""};
            }
            // Answers are not events and are not printed, not even with --json; the accepted watch
            // itself passes through here.
            continue;
        }
        const std::string text = (arguments.json ? raw : EventText(*line->event)) + "\n";
        // Written line by line instead of being gathered in the Outcome, because the loop has no
        // end of its own and a reader wants each event as it happens.
        if (const int failed = WriteStandardOutput(text)) {
            // A broken pipe ends the program by its signal, silently.
            if (serial::CaughtSignal() == 0)
                std::fprintf(stderr, "%swrite error: %s\n", kPrefix, std::strerror(failed));
            // One failed write ends the watch, as there is nobody left to print for.
            return {kExitWriteFailed, ""};
        }
    }
}

int UsageError(const std::string& error)
{
    // The error quotes words from the command line as they were typed, so it is escaped before it
    // reaches the terminal.
    std::fprintf(stderr, "%s%s\n%s\nTry 'zorvane-ctl --help' for more.\n", kPrefix, Printable(error).c_str(),
                 kUsageLine);
    return kExitUsage;
}

Outcome Run(const CtlArguments& arguments)
{
    // Commands handled inside the switch return from it. The others leave through default and get
    // the message, diagnostic and refusal set-up that work with a unit or the server needs.
    switch (arguments.command) {
    case Command::Help:
        return {kExitOk, HelpText()};
    case Command::Version:
        return {kExitOk, VersionText() + "\n"};
    case Command::Ports: {
        // Taken before the diagnostics switch below, so -v takes effect for the query of the
        // server and not for the listing.
        std::string listing = ListPorts();
        // Said apart from the listing, whose lines a script may read.
        if (serial::PortsDirectoryMapsNoPort())
            std::fprintf(stderr, "%s%s\n", kPrefix, Printable(serial::NoPortsDefinedText()).c_str());
        DiagnosticsSwitch diagnostics(arguments.verbose);
        return {kExitOk, listing + ServerLine(arguments)};
    }
    case Command::Map:
    case Command::Unmap:
    case Command::UdevRule: {
        // The port is dereferenced without a test: ParseArguments sets error when the operand is
        // missing or names no port, and RunCtl does not call Run then.
        const CommandResult result = arguments.command == Command::Map     ? MapPort(*arguments.port, arguments.device)
                                     : arguments.command == Command::Unmap ? UnmapPort(*arguments.port)
                                                                           : UdevRuleForPort(*arguments.port);
        // Printed directly with the prefix, because the mapping commands return before
        // MessageRouting exists.
        for (const std::string& message : result.messages)
            std::fprintf(stderr, "%s%s\n", kPrefix, Printable(message).c_str());
        return {result.code, result.output};
    }
    case Command::None:
        return {UsageError("no command given"), ""};
    default:
        break;
    }

    // These three live until Run returns and then go in reverse order, each putting back the sink
    // it found. They have to exist before the first call that may raise a message or meet a
    // refused port.
    DiagnosticsSwitch diagnostics(arguments.verbose);
    MessageRouting messages;
    AccessRefusals refusals;

    if (arguments.command == Command::Watch)
        return Watch(arguments);

    if (arguments.command == Command::Scan) {
        // A value here is the finished refusal; an empty one lets the probes below begin.
        if (std::optional<Outcome> refused = ScanRefused(arguments))
            return *refused;
        if (const std::optional<int> found = Scan())
            return {kExitOk, std::string(PortName(*found).GetString()) + "\n"};
        if (serial::CaughtSignal() == 0)
            AfxMessageBox("Com port not found", MB_OK);
        // The same code for no unit found and for a scan cut short; the message above is what
        // tells them apart.
        return {kExitNotAsAsked, ""};
    }

    if (!arguments.direct) {
        const std::string path = SocketPath(arguments);
        // The client belongs to this block, so it no longer exists when the port is worked
        // directly further down.
        control::ControlClient client;
        std::string error;
        switch (FindServer(client, path, &error)) {
        case Server::Connected: {
            bool goDirect = false;
            Outcome outcome = AskServer(arguments, client, path, &goDirect);
            // The server's outcome is final unless AskServer found that --port names a different
            // port. Its failures return here too, so a command it may have carried out is not sent
            // a second time.
            if (!goDirect)
                return outcome;
            break;
        }
        case Server::Unreachable:
            ReportUnreachable(error);
            return {kExitUnavailable, ""};
        case Server::Absent:
            // Without this return the command would go on below as a plain rx on the port, without
            // the confirmation that a forced one asks for.
            if (arguments.force) {
                Say(std::string("rx --force asks zorvaned for the forced RX, and none runs") +
                    (path.empty() ? "" : " at " + path) + "; without it, rx switches the unit directly");
                return {kExitUnavailable, ""};
            }
            break;
        }
    }

    // Reached with --direct, with no server running, or with a port that is not the server's. A
    // named port is used as it is, and the scan is for when none was given.
    std::optional<int> port = arguments.port;
    if (!port) {
        port = Scan();
        if (!port) {
            if (serial::CaughtSignal() == 0)
                AfxMessageBox("Com port not found", MB_OK);
            // For rx, tx and state a missing unit gives kExitUnavailable, whereas the scan command
            // reports the same finding with kExitNotAsAsked.
            return {kExitUnavailable, ""};
        }
        Diagnostic(CString("unit found on ") + PortName(*port));
    }

    const BYTE command = arguments.command == Command::Rx   ? protocol::kCommandReceive
                         : arguments.command == Command::Tx ? protocol::kCommandTransmit
                                                            : protocol::kCommandState;
    // A port found by the scan is opened anew on a link of its own: the probe showed that a unit
    // answers, and the command is a separate exchange.
    return SendCommand(command, PortName(*port));
}

} // namespace

int RunCtl(const std::vector<std::string>& arguments)
{
    // Reset because the flag outlives a call: a second run in the same process must not inherit
    // the end of an earlier watch.
    g_signalWasTheEnd = false;
    const CtlArguments parsed = ParseArguments(arguments);
    // A faulty line ends here, before a port, a socket or a mapping is touched.
    if (!parsed.error.empty()) {
        const int code = UsageError(parsed.error);
        std::fflush(stderr);
        return code;
    }
    Outcome outcome = Run(parsed);
    // Comes after Run has returned, so by now the sinks are restored and the links and clients
    // made there are gone.
    if (!outcome.output.empty()) {
        if (const int error = WriteStandardOutput(outcome.output)) {
            // A broken pipe ends the program by its signal, silently.
            if (serial::CaughtSignal() == 0)
                std::fprintf(stderr, "%swrite error: %s\n", kPrefix, std::strerror(error));
            const bool informational = parsed.command == Command::Help || parsed.command == Command::Version;
            // A failed write replaces the command's own code, even that of a command that
            // succeeded. Help and version have no result besides their text and report kExitUsage
            // instead.
            outcome.code = informational ? kExitUsage : kExitWriteFailed;
        }
    }
    std::fflush(stderr);
    return outcome.code;
}

bool SignalWasTheEnd()
{
    // Lets the caller tell a watch that was ended on purpose from a command that the same signal
    // cut short; RunCtl has to have returned first.
    return g_signalWasTheEnd;
}

std::string VersionText()
{
    // The macro is added to a std::string, so the build has to define it as quoted text and not as
    // a bare number.
    return std::string("zorvane-ctl ") + ZORVANE_VERSION;
}

std::string HelpText()
{
    // The adjacent literals join into one string, so a line without its closing newline would run
    // into the next. The exit codes, the 5 s wait and the options are written out by hand: a
    // change to kServerPatience, the exit constants or ParseArguments has to be repeated here.
    return std::string(kUsageLine) + "\n" +
           "       zorvane-ctl --help | --version\n"
           "\n"
           "Operates the receive/transmit changeover unit on its serial port, or\n"
           "through zorvaned while it runs.\n"
           "\n"
           "Commands:\n"
           "  ports            list Com1 ... Com16: the device each name resolves to,\n"
           "                   whether it is there, \"no permission\" when it is but\n"
           "                   may not be opened (and what would let you open it),\n"
           "                   what it is (USB identity, pseudo-terminal), and which\n"
           "                   processes have it open, where /proc shows them\n"
           "                   (\"held by PID (name)\"); nothing is opened; while\n"
           "                   zorvaned runs, a last line names it and its unit's port;\n"
           "                   standard error says when the ports directory maps no\n"
           "                   port at all\n"
           "  scan             probe Com1 ... Com16 in turn and print the first port\n"
           "                   the unit answers on (e.g. Com3); refused while zorvaned\n"
           "                   runs, as the probes would race its own cycles with the\n"
           "                   unit (state asks the server, --direct scans anyway)\n"
           "  rx               command the unit into receive\n"
           "  tx               command the unit into transmit\n"
           "  state            ask the unit for its state\n"
           "                   rx, tx and state print the state the unit reports:\n"
           "                   RX, TX, or none when it reports neither or does not\n"
           "                   answer\n"
           "  watch            print zorvaned's events as they happen, one line each,\n"
           "                   until SIGINT or SIGTERM: the unit's state and port, who\n"
           "                   keyed it and when, the transceiver's PTT, the TX\n"
           "                   time-out, the unit lost or found, each fail-safe\n"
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
           "                   letter case) instead of scanning for the unit first;\n"
           "                   while zorvaned runs, a port other than its unit's is\n"
           "                   worked directly (refused while it knows of no unit)\n"
           "  --direct         work on the port itself even while zorvaned runs,\n"
           "                   bypassing its sequencing (rx, tx, state, scan, ports)\n"
           "  --control PATH   zorvaned's control socket, in place of the default\n"
           "                   $XDG_RUNTIME_DIR/zorvane/zorvaned.socket\n"
           "  --force          rx: ask zorvaned for the forced RX of a unit it keeps\n"
           "                   in TX because the transceiver has not confirmed that\n"
           "                   it is unkeyed; asks for your confirmation on the\n"
           "                   terminal first\n"
           "  --yes            rx --force: confirmed without the prompt\n"
           "  --json           watch: zorvaned's JSON objects as they come, one a line\n"
           "  -v, --verbose    show diagnostics on standard error, such as which\n"
           "                   configuration step of a port failed and why;\n"
           "                   ZORVANE_DIAGNOSTICS=1 in the environment does the same\n"
           "  -h, --help       show this help and exit\n"
           "  --version        show the version and exit\n"
           "\n"
           "With zorvaned:\n"
           "  While zorvaned answers on its control socket, rx, tx and state are its\n"
           "  requests, sequenced as station software's are, with the same output and\n"
           "  exit codes; its texts are on standard error. tx ends with a goodbye: the\n"
           "  unit stays in TX, and the server's TX time-out applies. When zorvaned\n"
           "  does not answer within 5 s, the command is not repeated on the port.\n"
           "\n"
           "Exit codes:\n"
           "  0   the unit reported the state asked for (state: it answered);\n"
           "      scan: the unit was found; ports, --help, --version; watch: ended\n"
           "      by SIGINT or SIGTERM\n"
           "  1   the unit did not answer or reported another state;\n"
           "      scan: no unit found; or the output could not be written\n"
           "      (\"write error: ...\"); through zorvaned also: the unit stays in\n"
           "      TX for the sequencer, the request was superseded, refused or\n"
           "      failed, or zorvaned did not answer; rx --force not confirmed;\n"
           "      watch: zorvaned went away\n"
           "  2   rx, tx, state: no unit found (\"Com port not found\"), or the port\n"
           "      could not be set up (\"Setup failed\"), also as zorvaned reports\n"
           "      them; zorvaned is shutting down; its control socket cannot be\n"
           "      reached; --port while it knows of no unit; scan while zorvaned\n"
           "      runs; rx --force and watch with no zorvaned running; map, unmap,\n"
           "      udev-rule: refused (no such device, no port, no symbolic link to\n"
           "      remove, not a USB adapter ...) or the ports directory could not\n"
           "      be changed; the reason is on standard error\n"
           "  64  usage error; rx --force with neither a terminal nor --yes;\n"
           "      --help, --version: the output could not be written\n"
           "  128+N  ended by signal N (SIGINT, SIGTERM, SIGHUP, SIGPIPE); a port in\n"
           "      use was closed and released first\n"
           "\n"
           "Messages go to standard error after \"zorvane-ctl: \"; bytes that do not\n"
           "print, in them and in the ports listing, are shown escaped (\\n, \\e,\n"
           "\\xHH, and \\\\ for a backslash). A port refused for want of\n"
           "permission is named there, -v or not, once, with what would let you\n"
           "open it.\n"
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
