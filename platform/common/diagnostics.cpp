/*
 * Keeps one process-wide sink for troubleshooting texts: the setter swaps it, and a text sent
 * while it is empty is dropped.
 */
#include "platform/common/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/common/printable.h"

namespace {

// Built on first use, so it is ready even for a call during static initialisation.
DiagnosticSink& CurrentSink()
{
    static DiagnosticSink sink;
    return sink;
}

} // namespace

void Diagnostic(const char* text)
{
    if (const DiagnosticSink& sink = CurrentSink())
        sink(text ? text : "");
}

bool DiagnosticsOn()
{
    return static_cast<bool>(CurrentSink());
}

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink)
{
    DiagnosticSink previous = std::move(CurrentSink());
    CurrentSink() = std::move(sink);
    return previous;
}

DiagnosticSink StderrDiagnosticSink(const char* program)
{
    // Copies the name, so the sink may outlive the caller's string.
    return [name = std::string(program ? program : "")](const char* text) {
        std::fprintf(stderr, "%s: diagnostic: %s\n", name.c_str(), Printable(text ? text : "").c_str());
        std::fflush(stderr);
    };
}

void EnableDiagnosticsFromEnvironment(const char* program)
{
    const char* value = std::getenv("ZORVANE_DIAGNOSTICS");
    // The match is exact: "0", "10" or an empty value leaves the current sink in place.
    if (value && std::strcmp(value, "1") == 0)
        SetDiagnosticSink(StderrDiagnosticSink(program));
}
