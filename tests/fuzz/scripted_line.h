// A serial line without a device, for the fuzzers: every port call goes to
// this backend, which opens nothing on the system and hands out the bytes
// of a script as the unit's reply, in chunks.
//
// The script, after whatever the fuzzer took for itself:
//   byte 0   how the line behaves: bits 0-1 how it ends once the chunks are
//            used up (hang-up, a read of nothing, a read error, a poll
//            error); bits 2-3 how writes go (whole, refused, in two parts);
//            bit 4 a line error counted after every chunk handed out
//   then     chunks: a length byte (low three bits: 0-7 bytes; 0 is a wake
//            for which the read finds nothing after all), then that many
//            reply bytes, fewer where the input ends.
//
// The line never lets a read time out: every wait ends at once with bytes,
// a wake-up or the line's end. A reply that stops short therefore always
// ends in a failed read, unless the process stalled for longer than the
// read's interval time-out; Elapsed tells the caller whether it did.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/serial/serial_backend.h"

namespace fuzz {

// Ends the run as a finding, with the text on the fuzzer's error output.
[[noreturn]] void Fail(const std::string& what);
inline void Check(bool holds, const std::string& what)
{
    if (!holds)
        Fail(what);
}

// Keeps the fuzzer's error output for Fail, before libFuzzer silences the
// program's own standard error (-close_fd_mask).
void KeepErrorOutput();

// One open-to-close use of the line.
struct Session {
    std::string path;                 // what CreateFileA opened
    std::vector<std::uint8_t> written; // the bytes the line took
    std::vector<std::uint8_t> read;    // the bytes handed out as the reply
    bool writeRefused = false;         // a write was attempted and refused
    bool closed = false;
};

class ScriptedLine : public serial::Backend {
public:
    enum class End { HangUp, ReadOfNothing, ReadError, PollError };
    enum class Writes { Whole, Refused, InTwoParts };

    ScriptedLine(const std::uint8_t* data, std::size_t size);

    const std::vector<Session>& Sessions() const { return m_sessions; }
    bool WritesRefused() const { return m_writes == Writes::Refused; }

    // Fails the run when a port is still open or was closed while still
    // in exclusive mode.
    void CheckAllClosed() const;

    int Refuse(serial::PortCall call) override;
    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Stat(const char* path, struct stat* info) override;
    int Fstat(int fd, struct stat* info) override;
    int Lstat(const char* path, struct stat* info) override;
    ssize_t ReadLink(const char* path, char* buffer, size_t size) override;
    int Flock(int fd, int operation) override;
    int GetExclusive(int fd, int* exclusive) override;
    int SetExclusive(int fd, bool exclusive) override;
    int ControllingTerminal(dev_t* device) override;
    int Flush(int fd, int queues) override;
    int GetAttributes(int fd, struct termios* settings) override;
    int SetAttributes(int fd, const struct termios* settings) override;
    int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) override;
    ssize_t Read(int fd, void* buffer, size_t count) override;
    ssize_t Write(int fd, const void* buffer, size_t count) override;
    int OutputQueued(int fd, int* bytes) override;
    bool LineErrorCount(int fd, std::uint64_t* count) override;

private:
    Session& Current();
    void CheckOwn(int fd, const char* call) const;

    End m_end = End::HangUp;
    Writes m_writes = Writes::Whole;
    bool m_lineErrors = false;
    std::deque<std::vector<std::uint8_t>> m_chunks;
    std::uint64_t m_chunksHandedOut = 0;

    std::vector<Session> m_sessions;
    bool m_open = false;
    bool m_exclusive = false;
    bool m_firstWriteOfSession = true;
    struct termios m_settings {};
};

// The link's read interval time-out: an operation that took less cannot
// have had a reply cut short by a time-out.
inline constexpr std::chrono::milliseconds kShortestReadTimeout{50};

} // namespace fuzz
