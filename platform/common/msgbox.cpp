/*
 * Hands each message to one process-wide sink, or writes it to standard error while that sink is
 * empty.
 */
#include "platform/common/msgbox.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/common/printable.h"

namespace {

MessageBoxSink& CurrentSink()
{
    // Built on the first call, so it is ready even when another file's static initialisation shows
    // a message.
    static MessageBoxSink sink;
    return sink;
}

} // namespace

int AfxMessageBox(LPCTSTR text, UINT type, UINT /*helpId*/)
{
    const UINT shown = type | MB_ICONWARNING;
    if (const MessageBoxSink& sink = CurrentSink())
        return sink(text ? text : "", shown);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, Printable(text ? text : "").c_str());
    return IDOK;
}

MessageBoxSink SetMessageBoxSink(MessageBoxSink sink)
{
    // The move leaves the old object in an unspecified state, so the assignment below must follow.
    MessageBoxSink previous = std::move(CurrentSink());
    CurrentSink() = std::move(sink);
    return previous;
}

MessageBoxSink StderrMessageBoxSink(const char* prefix)
{
    return [prefix = std::string(prefix ? prefix : "")](LPCTSTR text, UINT) {
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), Printable(text ? text : "").c_str());
        std::fflush(stderr);
        return IDOK;
    };
}
