// The server's log: one line per event on standard error, which the journal
// keeps under systemd. Each line is "zorvaned: ", the time in UTC and the
// text, with every byte or character that does not print escaped (texts
// carry client input and device paths); when standard error is the
// journal's stream (JOURNAL_STREAM names it), the line is the sd-daemon
// priority of its kind ("<4>") and the text. Safe to call from any thread,
// and never waits for the reader: lines go through a writer thread of
// their own (LogWriter.h), and never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/app/LogWriter.h"

namespace server {

using LogSink = std::function<void(std::string_view line)>;

// Writes one line (the text without its line end).
void Log(LogKind kind, std::string_view text);

// Writes the line, as LogKind::Detail, only when --verbose is on.
void LogVerbose(std::string_view text);
void SetVerbose(bool verbose);
bool Verbose();

// Begins the writer on standard error (the first line begins it
// otherwise), and has it flushed at exit.
void StartLog();
// Writes what is queued for at most a second and ends the writer; lines
// logged afterwards are dropped. Runs at exit by itself.
void StopLog();

// Replaces where lines go (tests read them): each line's escaped text,
// given at once on the thread that logs; empty puts back standard error.
// Returns the sink it replaces.
LogSink SetLogSink(LogSink sink);

} // namespace server
