#include "server/app/Log.h"

#include <atomic>
#include <cstdlib>
#include <deque>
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

struct LogTap::State : std::enable_shared_from_this<State> {
    explicit State(Post p) : post(std::move(p)) {}

    struct Entry {
        Listener listener;
        std::uint64_t after = 0; // lines up to this one came with Listen
        bool removed = false;
    };

    // Takes one line, on the thread that logs.
    void Take(LogKind kind, std::chrono::system_clock::time_point at, const std::string& text);
    // Hands one line to the listeners, on the event thread.
    void Deliver(const LoggedLine& line);

    const Post post;
    mutable std::mutex mutex; // recent, sequence, closed
    std::deque<LoggedLine> recent;
    std::uint64_t sequence = 0;
    bool closed = false;
    // The event thread's own.
    std::vector<std::shared_ptr<Entry>> listeners;
};

namespace {

// The taps alive; each takes every line.
std::mutex g_tapsMutex;
std::vector<std::shared_ptr<LogTap::State>> g_taps;

void Tap(LogKind kind, const std::string& line)
{
    std::lock_guard lock(g_tapsMutex);
    if (g_taps.empty())
        return;
    const auto at = std::chrono::system_clock::now();
    for (const std::shared_ptr<LogTap::State>& tap : g_taps)
        tap->Take(kind, at, line);
}

} // namespace

void LogTap::State::Take(LogKind kind, std::chrono::system_clock::time_point at, const std::string& text)
{
    std::lock_guard lock(mutex);
    if (closed)
        return;
    LoggedLine line{++sequence, kind, at, text};
    recent.push_back(line);
    if (recent.size() > kKept)
        recent.pop_front();
    // Posted under the lock, so that lines from two threads reach the
    // event thread in the order of their numbers.
    post([weak = weak_from_this(), line = std::move(line)] {
        if (const std::shared_ptr<State> state = weak.lock())
            state->Deliver(line);
    });
}

void LogTap::State::Deliver(const LoggedLine& line)
{
    // A copy: a listener may add or remove listeners.
    const std::vector<std::shared_ptr<Entry>> now = listeners;
    for (const std::shared_ptr<Entry>& entry : now) {
        if (entry->removed || line.sequence <= entry->after)
            continue;
        entry->listener(line);
    }
}

LogTap::LogTap(Post post) : m_state(std::make_shared<State>(std::move(post)))
{
    std::lock_guard lock(g_tapsMutex);
    g_taps.push_back(m_state);
}

LogTap::~LogTap()
{
    {
        std::lock_guard lock(g_tapsMutex);
        g_taps.erase(std::remove(g_taps.begin(), g_taps.end(), m_state), g_taps.end());
    }
    std::lock_guard lock(m_state->mutex);
    m_state->closed = true;
    for (const std::shared_ptr<State::Entry>& entry : m_state->listeners)
        entry->removed = true;
}

std::shared_ptr<void> LogTap::Listen(Listener listener, std::vector<LoggedLine>* recent)
{
    auto entry = std::make_shared<State::Entry>();
    entry->listener = std::move(listener);
    {
        std::lock_guard lock(m_state->mutex);
        entry->after = m_state->sequence;
        if (recent)
            recent->assign(m_state->recent.begin(), m_state->recent.end());
    }
    // Lines logged after the copy are delivered later on this thread, as
    // their posts run after this call; those before it are skipped.
    m_state->listeners.push_back(entry);
    // The token removes the entry; it may outlive the tap.
    return std::shared_ptr<void>(entry.get(), [weak = std::weak_ptr<State>(m_state), entry](void*) {
        entry->removed = true;
        if (const std::shared_ptr<State> state = weak.lock()) {
            auto& list = state->listeners;
            list.erase(std::remove(list.begin(), list.end(), entry), list.end());
        }
    });
}

std::vector<LoggedLine> LogTap::Recent() const
{
    std::lock_guard lock(m_state->mutex);
    return {m_state->recent.begin(), m_state->recent.end()};
}

const char* LogLevelText(LogKind kind)
{
    switch (JournalPriority(kind)) {
    case 3:
        return "error";
    case 4:
        return "warning";
    case 7:
        return "debug";
    default:
        return "info";
    }
}

void Log(LogKind kind, std::string_view text)
{
    std::string line = Printable(text);
    Tap(kind, line);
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
