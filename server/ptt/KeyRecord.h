// The note a server keeps while it has the unit (and the transceiver)
// keyed, so that the next server knows of a TX its predecessor left: after
// SIGKILL, a crash or a power cut of the computer the unit stays keyed,
// and a server that starts without this note counts that TX as someone
// else's. A server that finds a note left by a process that is gone runs
// the full unkey at once.
//
// The note is a small text file, written whole under a temporary name in
// the same directory and renamed over the old one, so that a reader never
// finds half of it:
//
//   zorvaned key record
//   pid 4242
//   start 1234567
//   unit 1
//   transceiver 0
//   port 3
//
// pid and start (the process's start time, clock ticks after boot, from
// /proc/PID/stat) name the writer: a pid that runs again as another process
// is told apart by its start. unit and transceiver are 0 or 1; port is the
// unit's Com number, 0 when unknown. Anything else, in any line, makes the
// file no record of ours.
//
// Lives on one thread (the server's event thread); no call throws.
#pragma once

#include <optional>
#include <string>

namespace server {

class KeyRecord {
public:
    struct Keyed {
        bool unit = false;        // the unit may be in TX
        bool transceiver = false; // a T n went to the transceiver, its T 0 not confirmed
        int port = 0;             // the unit's Com number, 0 unknown
        bool operator==(const Keyed&) const = default;
    };

    // path empty: no record is kept (every call does nothing, Left() is
    // nullopt).
    explicit KeyRecord(std::string path);

    // $XDG_RUNTIME_DIR/zorvane/zorvaned-<instance>.keyed, creating the
    // zorvane directory with mode 0700, and refusing one that is a symbolic
    // link, no directory, another user's, or open to group or others.
    // Empty, with a log line saying why, when XDG_RUNTIME_DIR is unset or
    // unusable, or instance is no plain name (letters, digits, '-', '_',
    // '.'; not led by '.'). instance: e.g. the first rigctl listening port.
    static std::string DefaultPath(const std::string& instance);

    // What a server that ended without clearing it left: nullopt when there
    // is none, when it is unreadable or no record of ours (logged), or when
    // it names a process that is still running and is not this one
    // (another live server: logged, left alone). A record of this process's
    // own is returned as it is.
    std::optional<Keyed> Left() const;

    // Writes that this process keyed these, atomically (a temporary file in
    // the same directory, fsync, rename; mode 0600). A Set of what the
    // record already holds writes nothing. A write that fails leaves no
    // temporary file, is logged once for each change of the values, and is
    // tried again at the next Set.
    void Set(const Keyed& keyed);

    // Removes the record when it is this process's, or stale (its writer
    // gone, or no record of ours); one of another live server stays.
    void Clear();

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::optional<Keyed> m_written;  // what the file holds from this process's last Set
    std::optional<Keyed> m_failed;   // the values whose write failed and was logged
    bool m_clearFailed = false;      // a failed removal was logged
};

} // namespace server
