// A channel for troubleshooting texts that the program itself never shows,
// such as which configuration step of a port failed and with which error.
// Silent by default. Switched on by zorvane-ctl's --verbose, or for any of
// the programs by ZORVANE_DIAGNOSTICS=1 in the environment; the texts then go
// to standard error, one a line, after the program's name and
// ": diagnostic: " ("zorvane-ctl: diagnostic: ...").
#pragma once

#include <functional>

using DiagnosticSink = std::function<void(const char* text)>;

// Passes the text to the installed sink; does nothing when none is.
void Diagnostic(const char* text);

// True when a sink is installed, so that a caller can skip building a
// text that nobody would read.
bool DiagnosticsOn();

// Installs the sink (empty: silent) and returns the one it replaces.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

// The standard-error sink described above, for the program of this name;
// the text goes through Printable.
DiagnosticSink StderrDiagnosticSink(const char* program);

// Installs the standard-error sink of the program if ZORVANE_DIAGNOSTICS is
// set to 1.
void EnableDiagnosticsFromEnvironment(const char* program);
