// The report of a failed CreateFileA on the diagnostics channel
// (diagnostics.h): the port, the path and where its link points, the step
// that failed and why. Nothing is looked up or put together while no sink
// is installed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/serial/serial_backend.h"

namespace serial {

// One open attempt, as far as it got.
struct OpenAttempt {
    Backend& backend;
    std::string_view name; // the port name as given
    std::string path;      // the device path tried; empty before one is known
};

// Sends "CreateFileA failed: Port=... Path=... -> target Step=... Error=n:
// reason" to the diagnostics sink, if one is installed. Without a reason
// the error's own text stands in. It may change errno: the caller sets the
// call's error after it.
void ReportFailedOpen(const OpenAttempt& attempt, const char* step, int error, const char* reason);

// The reason for a failed stat of path: a missing entry and a dangling link
// both report ENOENT, which alone does not tell them apart. Null for any
// other error, and when no report is read (then nothing is looked up).
const char* StatFailureReason(Backend& backend, const std::string& path, int error);

// The reason for an open that the device's permissions refused (EACCES):
// the error's text and what would let the user open it
// (port_entry.h PermissionAdvice). Empty for any other error, when there
// is no advice, and when no report is read (then nothing is looked up).
std::string PermissionDeniedReason(const OpenAttempt& attempt, int error);

// Told of every open that the permissions refused (EACCES), whether
// diagnostics are on or not: the port name as given, the path tried, and
// what would let the user open it (port_entry.h PermissionAdvice; empty
// when there is no advice). Nothing is told while no sink is installed.
using AccessRefusedSink =
    std::function<void(std::string_view name, const std::string& path, const std::string& advice)>;

// Installs the sink (empty: none) and returns the one it replaces.
AccessRefusedSink SetAccessRefusedSink(AccessRefusedSink sink);

// Tells the installed sink of a refused open, when error is EACCES.
void ReportAccessRefused(const OpenAttempt& attempt, int error);

// The reason why a file of this mode is no port ("not a terminal (a FIFO)").
const char* NotATerminalReason(mode_t mode);

} // namespace serial
