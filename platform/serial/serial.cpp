#include "platform/serial/serial.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

#include "platform/serial/backend_descriptor.h"
#include "platform/serial/drain_wait.h"
#include "platform/serial/line_settings.h"
#include "platform/serial/line_wait.h"
#include "platform/serial/open_report.h"
#include "platform/serial/port_map.h"
#include "platform/serial/port_table.h"
#include "platform/serial/serial_backend.h"
#include "platform/serial/system_call.h"
#include "platform/serial/terminal_owner.h"

using serial::Backend;
using serial::Clock;
using serial::CurrentBackend;
using serial::Deadline;
using serial::LastErrno;
using serial::PortCall;
using serial::PortRecord;
using serial::Ports;
using serial::RetryOnInterrupt;
using serial::Wake;

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr DWORD kMaxDword = 0xFFFFFFFFu;

thread_local DWORD t_lastError = 0;

BOOL Fail(int error)
{
    t_lastError = static_cast<DWORD>(error);
    errno = error;
    return FALSE;
}

HANDLE FailOpen(int error)
{
    Fail(error);
    return INVALID_HANDLE_VALUE;
}

HANDLE FailOpenAt(const serial::OpenAttempt& attempt, const char* step, int error, const char* reason = nullptr)
{
    serial::ReportFailedOpen(attempt, step, error, reason);
    serial::ReportAccessRefused(attempt, error);
    return FailOpen(error);
}

// The start of every call on an open port: the backend may refuse it; then,
// for a call that checks them first, the arguments must be usable (EINVAL);
// then the handle must be open (EBADF). The port's record, or null with the
// call's error set.
PortRecord* BeginCall(Backend& backend, PortCall call, HANDLE port, bool argumentsUsable = true)
{
    if (const int refused = backend.Refuse(call)) {
        Fail(refused);
        return nullptr;
    }
    if (!argumentsUsable) {
        Fail(EINVAL);
        return nullptr;
    }
    PortRecord* record = Ports().Find(port);
    if (!record)
        Fail(EBADF);
    return record;
}

// BeginCall for a call that needs the caller's structure: an unknown
// handle is refused first (EBADF), then a missing structure (EINVAL).
PortRecord* BeginCallWith(Backend& backend, PortCall call, HANDLE port, const void* structure)
{
    PortRecord* record = BeginCall(backend, call, port);
    if (record && !structure) {
        Fail(EINVAL);
        return nullptr;
    }
    return record;
}

// The end of a transfer's total time-out: multiplierMs for each of count
// bytes plus constantMs from start; none (no limit) when both are zero.
Deadline TotalDeadline(Clock::time_point start, DWORD multiplierMs, DWORD constantMs, DWORD count)
{
    if (multiplierMs == 0 && constantMs == 0)
        return std::nullopt;
    return start + std::chrono::milliseconds(std::uint64_t{multiplierMs} * count + constantMs);
}

BOOL FailWithLineError(PortRecord& record)
{
    record.lineErrorLatched = true;
    return Fail(EIO);
}

// A read or write that found nothing to do after all; the loop waits again.
bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// When a transfer ends: a total deadline fixed at its start, and, for a
// read, an interval deadline that starts again after every chunk.
class TransferDeadline {
public:
    TransferDeadline(Deadline total, std::optional<std::chrono::milliseconds> interval)
        : m_total(total), m_interval(interval)
    {
    }

    Deadline Next() const { return serial::Earlier(m_total, m_intervalEnd); }
    bool Passed() const
    {
        const Deadline next = Next();
        return next && Clock::now() >= *next;
    }
    // Bytes came: the interval starts again.
    void Progressed()
    {
        if (m_interval)
            m_intervalEnd = Clock::now() + *m_interval;
    }

private:
    Deadline m_total;
    std::optional<std::chrono::milliseconds> m_interval;
    Deadline m_intervalEnd; // set once a byte has come
};

// One direction of the line: which poll event lets bytes move, and whether
// the loop tries before it waits.
struct Direction {
    short event;
    bool triesFirst;
};

// A write tries at once: a frame nearly always fits the output queue.
constexpr Direction kOutgoing{POLLOUT, true};
constexpr Direction kIncoming{POLLIN, false};

enum class TransferEnd {
    Complete,   // all bytes moved
    TimedOut,   // the deadline came first
    WaitFailed, // a wait ended in a hang-up, line error or interrupt; error set
    Failed,     // the device refused the bytes; error set
};

// Moves bytes until count have moved, the deadline passes or the line
// fails; move(done, left) reads or writes once and returns what the backend
// returned. *done counts the bytes moved, from 0.
template <typename Move>
TransferEnd TransferBytes(Backend& backend, PortRecord& record, Direction direction, DWORD count, DWORD* done,
                          TransferDeadline& deadline, Move move)
{
    auto wait = [&] {
        const serial::WaitResult waited = serial::WaitForLine(backend, record, direction.event, deadline.Next());
        if (waited.wake == Wake::Failed)
            Fail(waited.error);
        return waited.wake;
    };
    Wake wake = direction.triesFirst ? Wake::Ready : wait();
    for (;;) {
        if (wake == Wake::Failed)
            return TransferEnd::WaitFailed;
        if (wake == Wake::Ready) {
            errno = 0;
            const ssize_t n = move(*done, count - *done);
            if (n < 0 && !WouldBlock(errno)) {
                Fail(LastErrno());
                return TransferEnd::Failed;
            }
            // Ready, yet nothing moved: the device is gone. (With VMIN =
            // VTIME = 0 a read of nothing is normal, but not after poll said
            // there is something.)
            if (n == 0) {
                Fail(EIO);
                return TransferEnd::Failed;
            }
            if (n > 0) {
                *done += static_cast<DWORD>(n);
                if (*done == count)
                    return TransferEnd::Complete;
                deadline.Progressed();
            }
        }
        if (deadline.Passed())
            return TransferEnd::TimedOut;
        wake = wait();
    }
}

// The start that a read and a write share: the call's start with its
// arguments and a latched line error. The port's record when the transfer
// may go on; null when the call has failed (its error set). A line error
// since the last call needs no check here: every transfer waits at least
// once, and every wait reads the counters when it ends.
PortRecord* StartTransfer(Backend& backend, PortCall call, HANDLE port, const void* buffer, DWORD count, DWORD* done,
                          LPVOID overlapped)
{
    if (done)
        *done = 0;
    const bool argumentsUsable = done && !overlapped && (buffer || count == 0);
    PortRecord* record = BeginCall(backend, call, port, argumentsUsable);
    if (record && record->lineErrorLatched) {
        Fail(EIO);
        return nullptr;
    }
    return record;
}

} // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD /*desiredAccess*/, DWORD shareMode, LPVOID /*securityAttributes*/,
                   DWORD creationDisposition, DWORD /*flagsAndAttributes*/, HANDLE templateFile)
{
    Backend& backend = CurrentBackend();
    if (const int refused = backend.Refuse(PortCall::CreateFile))
        return FailOpen(refused);
    if (!fileName || shareMode != 0 || creationDisposition != OPEN_EXISTING || templateFile)
        return FailOpen(EINVAL);

    const std::string_view name(fileName);
    serial::OpenAttempt attempt{backend, name, {}};
    if (name.substr(0, kDevicePrefix.size()) != kDevicePrefix)
        return FailOpenAt(attempt, "name", ENOENT, "not a device path \\\\.\\ComN");
    attempt.name = name.substr(kDevicePrefix.size());
    const std::optional<int> number = serial::PortNumber(attempt.name);
    if (!number)
        return FailOpenAt(attempt, "name", ENOENT, "no port name Com1 ... Com16");

    // Checked before the open: opening a FIFO could block and opening a
    // regular file could create or change it. The ports directory's entry
    // is tried first; only when it is not there does it matter whether the
    // directory is, and so whether the built-in table holds instead.
    struct stat info {};
    attempt.path = serial::PortsDirectoryEntry(*number);
    if (attempt.path.empty() || RetryOnInterrupt([&] { return backend.Stat(attempt.path.c_str(), &info); }) != 0) {
        const int error = attempt.path.empty() ? ENOENT : LastErrno();
        if ((error != ENOENT && error != ENOTDIR) || serial::PortsDirectoryInUse())
            return FailOpenAt(attempt, "stat", error, serial::StatFailureReason(backend, attempt.path, error));
        attempt.path = serial::BuiltInPortPath(*number);
        if (RetryOnInterrupt([&] { return backend.Stat(attempt.path.c_str(), &info); }) != 0) {
            const int builtInError = LastErrno();
            return FailOpenAt(attempt, "stat", builtInError,
                              serial::StatFailureReason(backend, attempt.path, builtInError));
        }
    }
    if (!S_ISCHR(info.st_mode))
        return FailOpenAt(attempt, "stat", ENOTTY, serial::NotATerminalReason(info.st_mode));
    // Refused before the open, so that nothing is written to it or set on it.
    if (const char* reason = serial::NotOurTerminalReason(backend, info.st_rdev))
        return FailOpenAt(attempt, "stat", EPERM, reason);

    serial::BackendDescriptor opened(backend, RetryOnInterrupt([&] {
        return backend.Open(attempt.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }));
    if (opened.Get() < 0) {
        const int error = LastErrno();
        // An unprivileged open of a terminal in exclusive mode.
        if (error == EBUSY)
            return FailOpenAt(attempt, "open", error, "held by another program");
        const std::string denied = serial::PermissionDeniedReason(attempt, error);
        return FailOpenAt(attempt, "open", error, denied.empty() ? nullptr : denied.c_str());
    }
    const int fd = opened.Get();
    // Every step from here that fails lets go of what the open holds before
    // it reports; the owner closes it on any other way out.
    auto abandon = [&](const char* step, int error, const char* reason = nullptr) {
        opened.Close();
        return FailOpenAt(attempt, step, error, reason);
    };

    // The entry may have been swapped since the stat; what counts is what
    // was opened, and only a terminal of our own will do. The exclusive
    // flag is read first: only a terminal has one, so the same call tells
    // a terminal (the link opens a port on every command; a call saved is
    // time saved). Root opens a terminal in exclusive mode regardless; the
    // flag still says another program holds it, and clearing it at our
    // close would take it from that program.
    int exclusive = 0;
    if (RetryOnInterrupt([&] { return backend.GetExclusive(fd, &exclusive); }) != 0) {
        const int error = LastErrno();
        return abandon("open", error, error == ENOTTY ? "not a terminal" : nullptr);
    }
    struct stat openedInfo {};
    if (RetryOnInterrupt([&] { return backend.Fstat(fd, &openedInfo); }) != 0)
        return abandon("open", LastErrno());
    if (const char* reason = serial::NotOurTerminalReason(backend, openedInfo.st_rdev))
        return abandon("open", EPERM, reason);

    // Both locks: flock keeps out every opener that locks as we do, root
    // included, which TIOCEXCL does not; TIOCEXCL keeps out unprivileged
    // openers that do not lock.
    if (RetryOnInterrupt([&] { return backend.Flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        const int error = LastErrno();
        if (error == EWOULDBLOCK)
            return abandon("lock", EBUSY, "held by another program");
        return abandon("lock", error);
    }
    if (exclusive != 0)
        return abandon("exclusive mode", EBUSY, "held by another program (the line is in exclusive mode)");
    if (RetryOnInterrupt([&] { return backend.SetExclusive(fd, true); }) != 0)
        return abandon("exclusive mode", LastErrno());
    opened.SetExclusive();

    const HANDLE handle = Ports().Add(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return abandon("port table", EMFILE, "too many open ports");
    opened.Release(); // the table's record holds it now
    return handle;
}

BOOL SetupComm(HANDLE port, DWORD /*inQueue*/, DWORD /*outQueue*/)
{
    Backend& backend = CurrentBackend();
    const PortRecord* record = BeginCall(backend, PortCall::SetupComm, port);
    if (!record)
        return FALSE;
    if (RetryOnInterrupt([&] { return backend.Flush(record->fd, TCIOFLUSH); }) != 0)
        return Fail(LastErrno());
    return TRUE;
}

BOOL GetCommState(HANDLE port, LPDCB dcb)
{
    Backend& backend = CurrentBackend();
    PortRecord* record = BeginCallWith(backend, PortCall::GetCommState, port, dcb);
    if (!record)
        return FALSE;

    termios settings{};
    if (RetryOnInterrupt([&] { return backend.GetAttributes(record->fd, &settings); }) != 0)
        return Fail(LastErrno());
    DCB state = serial::DcbFromLineSettings(settings);
    state.fAbortOnError = record->abortOnError ? 1 : 0;

    // The first reading of an open is what close puts back, at no cost of
    // its own: the link reads the settings before it changes them.
    if (!record->foundKnown) {
        record->found = settings;
        record->foundKnown = true;
    }
    record->bitsPerSecond = state.BaudRate;
    *dcb = state;
    return TRUE;
}

BOOL SetCommState(HANDLE port, LPDCB dcb)
{
    Backend& backend = CurrentBackend();
    PortRecord* record = BeginCallWith(backend, PortCall::SetCommState, port, dcb);
    if (!record)
        return FALSE;

    // What GetCommState read is also what a refused change goes back to.
    const termios before = serial::LineSettingsOf(*dcb);
    const std::optional<termios> wanted = serial::WantedLineSettings(*dcb, before);
    if (!wanted)
        return Fail(EINVAL);

    // A DCB that came from elsewhere: what this open found must be known
    // before anything is changed.
    termios found = record->found;
    if (!record->foundKnown && RetryOnInterrupt([&] { return backend.GetAttributes(record->fd, &found); }) != 0)
        return Fail(LastErrno());
    // From here on the line may differ from what the open found, on every
    // path; a failed change puts back the DCB's settings, which need not
    // be the found ones.
    auto changed = [&](bool differs) {
        if (!record->foundKnown) {
            record->found = found;
            record->foundKnown = true;
        }
        record->settingsChanged = record->settingsChanged || differs;
    };

    if (RetryOnInterrupt([&] { return backend.SetAttributes(record->fd, &*wanted); }) != 0) {
        const int error = LastErrno();
        changed(false);
        return Fail(error);
    }

    // tcsetattr succeeds when any part of the change took, so a format the
    // driver does not support shows only in what it reports back: a USB
    // adapter may lack a speed, a pseudo-terminal forces 8 bits, no parity.
    termios after{};
    if (RetryOnInterrupt([&] { return backend.GetAttributes(record->fd, &after); }) != 0) {
        const int error = LastErrno();
        backend.SetAttributes(record->fd, &before);
        changed(true);
        return Fail(error);
    }
    if (!serial::SameLineFormat(after, *wanted)) {
        backend.SetAttributes(record->fd, &before);
        changed(true);
        return Fail(EINVAL);
    }
    // Unchanged settings need no call at close.
    changed(!serial::SameLineSettings(after, found));

    // Switching abort-on-error on starts counting from now; while it stays
    // on, the baseline stays, so an error that has come is not forgotten.
    const bool abortOnError = dcb->fAbortOnError != 0;
    if (abortOnError && !record->abortOnError) {
        std::uint64_t baseline = 0;
        record->countersKnown = backend.LineErrorCount(record->fd, &baseline);
        record->lineErrorBaseline = baseline;
    }
    record->abortOnError = abortOnError;
    record->bitsPerSecond = dcb->BaudRate;
    return TRUE;
}

BOOL GetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts)
{
    const PortRecord* record = BeginCallWith(CurrentBackend(), PortCall::GetCommTimeouts, port, timeouts);
    if (!record)
        return FALSE;
    *timeouts = record->timeouts;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts)
{
    PortRecord* record = BeginCallWith(CurrentBackend(), PortCall::SetCommTimeouts, port, timeouts);
    if (!record)
        return FALSE;
    record->timeouts = *timeouts;
    return TRUE;
}

BOOL WriteFile(HANDLE port, LPCVOID buffer, DWORD count, DWORD* written, LPVOID overlapped)
{
    Backend& backend = CurrentBackend();
    PortRecord* record = StartTransfer(backend, PortCall::WriteFile, port, buffer, count, written, overlapped);
    if (!record)
        return FALSE;
    if (count == 0)
        return TRUE;

    const COMMTIMEOUTS& limits = record->timeouts;
    TransferDeadline deadline(
        TotalDeadline(Clock::now(), limits.WriteTotalTimeoutMultiplier, limits.WriteTotalTimeoutConstant, count),
        std::nullopt);

    // The first attempt goes without a wait, so the line-error check that a
    // wait would make is made here instead.
    if (serial::LineErrorSince(backend, *record))
        return FailWithLineError(*record);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const TransferEnd end = TransferBytes(backend, *record, kOutgoing, count, written, deadline,
                                          [&](DWORD done, DWORD left) {
                                              return backend.Write(record->fd, bytes + done, left);
                                          });
    int error = 0;
    switch (end) {
    case TransferEnd::Complete:
        error = serial::AwaitDrained(backend, *record, *written, written, deadline.Next());
        break;
    case TransferEnd::TimedOut:
        error = serial::AbandonWrite(backend, *record, *written, written, ETIMEDOUT);
        break;
    case TransferEnd::WaitFailed:
        error = serial::AbandonWrite(backend, *record, *written, written, static_cast<int>(t_lastError));
        break;
    case TransferEnd::Failed: return FALSE;
    }
    return error != 0 ? Fail(error) : TRUE;
}

BOOL ReadFile(HANDLE port, LPVOID buffer, DWORD count, DWORD* read, LPVOID overlapped)
{
    Backend& backend = CurrentBackend();
    PortRecord* record = StartTransfer(backend, PortCall::ReadFile, port, buffer, count, read, overlapped);
    if (!record)
        return FALSE;
    if (count == 0)
        return TRUE;

    const COMMTIMEOUTS& limits = record->timeouts;
    const Clock::time_point start = Clock::now();
    const bool returnAtOnce = limits.ReadIntervalTimeout == kMaxDword && limits.ReadTotalTimeoutMultiplier == 0 &&
                              limits.ReadTotalTimeoutConstant == 0;
    const Deadline total = returnAtOnce ? Deadline(start)
                                        : TotalDeadline(start, limits.ReadTotalTimeoutMultiplier,
                                                        limits.ReadTotalTimeoutConstant, count);
    std::optional<std::chrono::milliseconds> interval;
    if (!returnAtOnce && limits.ReadIntervalTimeout != 0)
        interval = std::chrono::milliseconds(limits.ReadIntervalTimeout);
    TransferDeadline deadline(total, interval);

    auto* bytes = static_cast<unsigned char*>(buffer);
    const TransferEnd end = TransferBytes(backend, *record, kIncoming, count, read, deadline,
                                          [&](DWORD done, DWORD left) {
                                              return backend.Read(record->fd, bytes + done, left);
                                          });
    // A read that a time-out ends succeeds with what came.
    return end == TransferEnd::Complete || end == TransferEnd::TimedOut ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE port)
{
    Backend& backend = CurrentBackend();
    // Even a refused close lets go of the port: the link never retries a
    // close, and a port held on would stay locked until the program ends.
    const int refused = backend.Refuse(PortCall::CloseHandle);
    const std::optional<PortRecord> record = Ports().Remove(port);
    if (!record)
        return Fail(refused ? refused : EBADF);
    const int fd = record->fd;

    // The terminal may belong to another program, which must find it as it
    // was. Our writes have drained or been discarded by now, so the change
    // takes at once. A device that hung up refuses it, and then there is
    // nothing left to put back.
    if (record->settingsChanged && record->foundKnown)
        RetryOnInterrupt([&] { return backend.SetAttributes(fd, &record->found); });

    // On a pseudo-terminal the exclusive flag outlives the descriptor and
    // would refuse the next unprivileged open. A device that hung up refuses
    // the ioctl, but then there is nothing left to release.
    backend.SetExclusive(fd, false);
    errno = 0;
    const int closed = backend.Close(fd);
    if (refused)
        return Fail(refused);
    // Linux frees the descriptor even when close reports EINTR.
    if (closed != 0 && errno != EINTR)
        return Fail(LastErrno());
    return TRUE;
}

DWORD GetLastError()
{
    return t_lastError;
}
