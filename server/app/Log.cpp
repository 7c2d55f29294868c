#include "server/app/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/common/printable.h"

namespace server {

namespace {

std::mutex g_mutex;
LogSink g_sink;
std::atomic<bool> g_verbose{false};

} // namespace

void Log(std::string_view text)
{
    const std::string line = Printable(text);
    std::lock_guard lock(g_mutex);
    if (g_sink) {
        g_sink(line);
        return;
    }
    std::fprintf(stderr, "zorvaned: %s\n", line.c_str());
    std::fflush(stderr);
}

void LogVerbose(std::string_view text)
{
    if (g_verbose.load())
        Log(text);
}

void SetVerbose(bool verbose) { g_verbose.store(verbose); }
bool Verbose() { return g_verbose.load(); }

LogSink SetLogSink(LogSink sink)
{
    std::lock_guard lock(g_mutex);
    return std::exchange(g_sink, std::move(sink));
}

} // namespace server
