// The log's writer: lines to one descriptor from a thread of its own, so
// that a reader who stops reading (a pipe nobody empties, a terminal held
// with Ctrl-S) never holds up the thread that logs.
//
// Lines wait in a bounded queue. When it is full, the line of the lowest
// kind goes: verbose detail first, then information, refusals, errors.
// PTT changes and fail-safes have room of their own, and take the common
// room when theirs is full; they are dropped only when neither has any
// (a line of theirs never makes way for another). Every line dropped is
// counted, and the count is written as "N lines dropped" once the reader
// takes lines again, in its place: after the lines queued before the first
// line it counts, stamped when that line was dropped. A line the descriptor takes only in part is finished
// before any other begins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace server {

// What a line tells, which sets its priority in the journal and which
// lines go first when the queue is full.
enum class LogKind {
    Detail,        // --verbose: connections, requests, the port layer (<7>)
    Info,          // listening, a unit or transceiver found (<6>)
    Refusal,       // a peer or request refused, a connection closed for it (<4>)
    Error,         // something that failed: a listen, the unit, a link (<3>)
    Ptt,           // a PTT command carried out, or the unit keyed from elsewhere (<6>)
    PttFault,      // a PTT command that did not take (<3>)
    FailSafe,      // the server switching to RX on its own (<4>)
    FailSafeFault, // ... and that switch not confirmed (<3>)
};

// The sd-daemon priority of the kind: 3 error, 4 warning, 6 info, 7 debug.
int JournalPriority(LogKind kind);

// The line as written, with its line end: "zorvaned: " and the time in
// UTC ("2027-01-01T19:20:03.123Z") before the text; for the journal, the
// priority ("<4>") and the text alone, the journal stamps lines itself.
std::string FormatLogLine(LogKind kind, std::chrono::system_clock::time_point at, std::string_view text, bool journal);

// Whether JOURNAL_STREAM's value ("device:inode") names the file that fd
// is open on, as systemd sets it for a service's standard error.
bool IsJournalStream(const char* journalStream, int fd);

struct LogWriterSettings {
    std::size_t lines = 1024;   // the common room
    std::size_t reserved = 256; // PTT changes and fail-safes alone
    bool journal = false;       // see FormatLogLine
    // How long Stop goes on writing what is queued to a reader that does
    // not take it.
    std::chrono::milliseconds flushWithin{1000};
};

class LogWriter {
public:
    // Writes to the file fd is open on, never blocking on it: a pipe,
    // terminal or device is opened again for writing alone, non-blocking
    // (fd's own open file, shared with the parent shell, keeps its flags);
    // a socket is sent to without waiting; a regular file is written to
    // through fd. fd stays the caller's.
    LogWriter(int fd, LogWriterSettings settings);
    ~LogWriter(); // Stop
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues the line (text printable, without its line end), stamped now.
    // Never waits for the reader. After Stop the line is dropped.
    void Write(LogKind kind, std::string text);

    // Writes what is queued, for at most flushWithin, and ends the thread.
    // Once; later calls return at once.
    void Stop();

    // Lines dropped so far, reported or not.
    std::uint64_t Dropped() const;

private:
    struct Entry {
        std::uint64_t sequence = 0;
        LogKind kind = LogKind::Info;
        std::chrono::system_clock::time_point at;
        std::string text;
        bool reserved = false; // in the room of PTT changes and fail-safes
    };
    static constexpr std::size_t kKinds = 8;

    void Run();
    // Moves the next lines, oldest first, into m_pending; with m_mutex held.
    void TakeBatch();
    // Writes from m_pending; false when the descriptor takes nothing now.
    bool WriteSome();
    bool WaitWritable(std::chrono::milliseconds timeout) const;

    LogWriterSettings m_settings;
    int m_fd = -1;
    int m_ownFd = -1; // the descriptor opened again, closed here
    bool m_socket = false;
    bool m_nonBlocking = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Entry> m_queues[kKinds]; // one a kind, each oldest first
    std::size_t m_common = 0;           // lines in the common room
    std::size_t m_reserved = 0;         // lines in the room of their own
    std::uint64_t m_sequence = 0;
    std::uint64_t m_dropped = 0;    // in all
    std::uint64_t m_unreported = 0; // not yet written as a line
    // Where the count of m_unreported goes: after the lines of a lower
    // sequence, stamped when the first of them was dropped.
    std::uint64_t m_unreportedBefore = 0;
    std::chrono::system_clock::time_point m_unreportedAt;
    bool m_stopping = false;
    bool m_stopped = false;
    std::chrono::steady_clock::time_point m_flushDeadline;

    // The writer thread's own.
    std::string m_pending;
    std::size_t m_pendingLines = 0;
    std::thread m_thread;
};

} // namespace server
