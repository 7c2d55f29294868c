// The server's log: one line per event on standard error, which the journal
// keeps under systemd. Each line is "zorvaned: ", the time in UTC and the
// text, with every byte or character that does not print escaped (texts
// carry client input and device paths); when standard error is the
// journal's stream (JOURNAL_STREAM names it), the line is the sd-daemon
// priority of its kind ("<4>") and the text. Safe to call from any thread,
// and never waits for the reader: lines go through a writer thread of
// their own (LogWriter.h), and never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The level of a line's kind in words, as its journal priority says:
// "error" (3), "warning" (4), "info" (6), "debug" (7).
const char* LogLevelText(LogKind kind);

// One line as the log wrote it, for a tap.
struct LoggedLine {
    std::uint64_t sequence = 0; // 1, 2, ...: the order the tap took them in
    LogKind kind = LogKind::Info;
    std::chrono::system_clock::time_point at;
    std::string text; // escaped, as written
};

// Taps the log for the web panel: keeps its last kKept lines, and gives
// each new one to listeners on the server's event thread. Lines are taken
// from any thread that logs (the unit worker's among them) and posted to
// the event thread, never delivered on the thread that logs; every
// listener gets them in the order they were logged. Lines logged before
// the tap was made are not in it. The tap must go before whatever `post`
// posts to.
class LogTap {
public:
    static constexpr std::size_t kKept = 20;
    using Post = std::function<void(std::function<void()>)>;
    using Listener = std::function<void(const LoggedLine& line)>;

    explicit LogTap(Post post);
    ~LogTap(); // no line reaches a listener afterwards
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    // On the event thread: the last lines, oldest first, into *recent, and
    // from then on each later line to `listener`, none twice, never from
    // inside Listen. Destroying the returned token removes the listener
    // (a listener may destroy its own).
    std::shared_ptr<void> Listen(Listener listener, std::vector<LoggedLine>* recent);

    // The last lines, oldest first; safe from any thread.
    std::vector<LoggedLine> Recent() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace server
