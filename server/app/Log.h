// The server's log: one line per event on standard error, which the journal
// keeps under systemd. Each line is "zorvaned: " and the text, with every
// byte that does not print escaped (texts carry client input and device
// paths). Safe to call from any thread; lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace server {

using LogSink = std::function<void(std::string_view line)>;

// Writes one line (the text without its line end).
void Log(std::string_view text);

// Writes the line only when --verbose is on.
void LogVerbose(std::string_view text);
void SetVerbose(bool verbose);
bool Verbose();

// Replaces where lines go (tests read them); empty puts back standard
// error. Returns the sink it replaces.
LogSink SetLogSink(LogSink sink);

} // namespace server
