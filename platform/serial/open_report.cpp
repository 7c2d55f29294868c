/*
 * Words the failure of an open for two separate listeners: the diagnostics channel, which gets one
 * line of text, and the access-refused sink, which hears only of EACCES. The reason helpers run
 * first and their result goes into ReportFailedOpen; a null reason makes it fall back on the text
 * of the error number.
 */
#include "platform/serial/open_report.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "platform/common/diagnostics.h"
#include "platform/serial/port_entry.h"

namespace serial {

namespace {

AccessRefusedSink& CurrentAccessRefusedSink()
{
    // Built on first use, so a sink can be installed even while other statics are being
    // initialised.
    static AccessRefusedSink sink;
    return sink;
}

} // namespace

AccessRefusedSink SetAccessRefusedSink(AccessRefusedSink sink)
{
    AccessRefusedSink previous = std::move(CurrentAccessRefusedSink());
    // The move above leaves the stored function in an unspecified state, so this assignment is
    // needed even when the new sink is empty.
    CurrentAccessRefusedSink() = std::move(sink);
    return previous;
}

void ReportAccessRefused(const OpenAttempt& attempt, int error)
{
    const AccessRefusedSink& sink = CurrentAccessRefusedSink();
    if (error != EACCES || !sink)
        return;
    // Looking up the advice and running the sink may both change errno.
    const int saved = errno;
    sink(attempt.name, attempt.path, attempt.path.empty() ? std::string() : PermissionAdvice(attempt.path, attempt.name));
    errno = saved;
}

void ReportFailedOpen(const OpenAttempt& attempt, const char* step, int error, const char* reason)
{
    if (!DiagnosticsOn())
        return;
    std::string text = "CreateFileA failed: Port=";
    text.append(attempt.name);
    if (!attempt.path.empty()) {
        text += " Path=" + attempt.path;
        struct stat entry {};
        char target[4096];
        if (attempt.backend.Lstat(attempt.path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
            const ssize_t length = attempt.backend.ReadLink(attempt.path.c_str(), target, sizeof target);
            // readlink adds no terminating zero, so the length bounds the text. A failed or empty
            // read leaves the arrow out.
            if (length > 0)
                text += " -> " + std::string(target, static_cast<size_t>(length));
        }
    }
    text += " Step=";
    text += step;
    text += " Error=" + std::to_string(error) + ": ";
    text += reason ? reason : std::strerror(error);
    Diagnostic(text.c_str());
}

const char* StatFailureReason(Backend& backend, const std::string& path, int error)
{
    if (error != ENOENT || !DiagnosticsOn())
        return nullptr;
    struct stat entry {};
    if (backend.Lstat(path.c_str(), &entry) != 0)
        return "no such entry";
    // lstat looks at the link itself: for com3 pointing to a missing device, stat gives ENOENT but
    // lstat succeeds.
    return S_ISLNK(entry.st_mode) ? "dangling link: its target does not exist" : nullptr;
}

std::string PermissionDeniedReason(const OpenAttempt& attempt, int error)
{
    if (error != EACCES || !DiagnosticsOn() || attempt.path.empty())
        return {};
    const std::string advice = PermissionAdvice(attempt.path, attempt.name);
    if (advice.empty())
        return {};
    return std::string(std::strerror(error)) + "; " + advice;
}

const char* NotATerminalReason(mode_t mode)
{
    // The mask drops the permission bits: mode 0100644 becomes 0100000, a regular file.
    switch (mode & S_IFMT) {
    case S_IFREG: return "not a terminal (a regular file)";
    case S_IFDIR: return "not a terminal (a directory)";
    case S_IFIFO: return "not a terminal (a FIFO)";
    case S_IFSOCK: return "not a terminal (a socket)";
    case S_IFBLK: return "not a terminal (a block device)";
    default: return "not a terminal";
    }
}

} // namespace serial
