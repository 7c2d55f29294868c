// zorvane-ctl: the unit's link and protocol for scripts.
//
// RunCtl runs one command line to its end and returns the exit code. What
// a script reads goes to standard output (a port name, a state word, the
// port listing), written once at the end; a failed write of it is an error
// ("write error: ..."), as a script would otherwise take nothing for an
// answer. The link's messages, "Setup failed", "Com port not found" and
// usage errors go to standard error after "zorvane-ctl: ", with every byte
// that does not print escaped. The message box and diagnostics sinks it
// installs are put back before it returns, so it can be called more than
// once in one process.
//
// Under a serial::SignalStop (platform/serial/signal_stop.h) a stop signal cuts the exchange short:
// RunCtl then closes the port, shows none of the messages of the cut
// exchange, writes nothing and returns; the caller ends by the signal.
#pragma once

#include <string>
#include <vector>

namespace ctl {

inline constexpr int kExitOk = 0;          // the unit reported the state asked for / scan found it
inline constexpr int kExitNotAsAsked = 1;  // no answer, another state; for scan: no unit found
inline constexpr int kExitUnavailable = 2; // no unit found before a command, or the port could not be set up
inline constexpr int kExitWriteFailed = 1; // the output could not be written (--help, --version: kExitUsage)
inline constexpr int kExitUsage = 64;      // the command line is wrong (EX_USAGE)

// The arguments without the program name.
int RunCtl(const std::vector<std::string>& arguments);

// Whether the last RunCtl took the stop signal that came as the end it
// waits for (watch at SIGINT or SIGTERM): its exit code then stands, and
// the caller does not end by the signal.
bool SignalWasTheEnd();

// The texts of --help and --version.
std::string HelpText();
std::string VersionText();

} // namespace ctl
