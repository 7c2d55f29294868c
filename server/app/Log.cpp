#include "server/app/Log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <utility>

#include "platform/common/printable.h"

namespace server {

namespace {

std::mutex g_mutex;
LogSink g_sink;
std::atomic<bool> g_verbose{false};

std::once_flag g_started;
// Made once and never destroyed: a thread may log while the program ends.
std::atomic<LogWriter*> g_writer{nullptr};

LogWriter& Writer()
{
    std::call_once(g_started, [] {
        LogWriterSettings settings;
        settings.journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
        g_writer.store(new LogWriter(STDERR_FILENO, settings));
        std::atexit(StopLog);
    });
    return *g_writer.load();
}

} // namespace

void Log(LogKind kind, std::string_view text)
{
    std::string line = Printable(text);
    {
        std::lock_guard lock(g_mutex);
        if (g_sink) {
            g_sink(line);
            return;
        }
    }
    Writer().Write(kind, std::move(line));
}

void LogVerbose(std::string_view text)
{
    if (g_verbose.load())
        Log(LogKind::Detail, text);
}

void SetVerbose(bool verbose) { g_verbose.store(verbose); }
bool Verbose() { return g_verbose.load(); }

void StartLog() { Writer(); }

void StopLog()
{
    if (LogWriter* writer = g_writer.load())
        writer->Stop();
}

LogSink SetLogSink(LogSink sink)
{
    std::lock_guard lock(g_mutex);
    return std::exchange(g_sink, std::move(sink));
}

} // namespace server
