#include "server/app/LogWriter.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the writer moves out of the queue at a time.
constexpr std::size_t kBatchBytes = 16 * 1024;
// How long the writer waits for the reader before it looks at the clock
// again (Stop's deadline).
constexpr milliseconds kPollSlice{50};

bool Reserved(LogKind kind)
{
    return kind == LogKind::Ptt || kind == LogKind::PttFault || kind == LogKind::FailSafe ||
           kind == LogKind::FailSafeFault;
}

std::string TimeText(std::chrono::system_clock::time_point at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    long long ms = std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
    if (ms < 0)
        ms += 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Not strftime: it calls tzset, which opens or looks at the time zone
    // file for every line, for a text that needs no time zone.
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

std::string DroppedText(std::uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " line dropped" : " lines dropped");
}

} // namespace

int JournalPriority(LogKind kind)
{
    switch (kind) {
    case LogKind::Detail:
        return 7;
    case LogKind::Info:
    case LogKind::Ptt:
        return 6;
    case LogKind::Refusal:
    case LogKind::FailSafe:
        return 4;
    case LogKind::Error:
    case LogKind::PttFault:
    case LogKind::FailSafeFault:
        return 3;
    }
    return 3;
}

std::string FormatLogLine(LogKind kind, std::chrono::system_clock::time_point at, std::string_view text, bool journal)
{
    std::string line;
    line.reserve(text.size() + 40);
    if (journal) {
        line += '<';
        line += static_cast<char>('0' + JournalPriority(kind));
        line += '>';
    } else {
        line += "zorvaned: ";
        line += TimeText(at);
        line += ' ';
    }
    line += text;
    line += '\n';
    return line;
}

bool IsJournalStream(const char* journalStream, int fd)
{
    if (!journalStream)
        return false;
    const std::string_view value(journalStream);
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const auto whole = [](std::string_view digits, unsigned long long& number) {
        const char* end = digits.data() + digits.size();
        return !digits.empty() && std::from_chars(digits.data(), end, number) == std::from_chars_result{end, std::errc{}};
    };
    if (!whole(value.substr(0, colon), device) || !whole(value.substr(colon + 1), inode))
        return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

LogWriter::LogWriter(int fd, LogWriterSettings settings) : m_settings(settings), m_fd(fd)
{
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        if (S_ISSOCK(status.st_mode)) {
            m_socket = true;
            m_nonBlocking = true;
        } else if (!S_ISREG(status.st_mode)) {
            // A descriptor of its own on the same pipe or terminal: setting
            // O_NONBLOCK on fd would set it for every program that shares
            // fd's open file, the shell that started us among them.
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            m_ownFd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (m_ownFd >= 0) {
                m_fd = m_ownFd;
                m_nonBlocking = true;
            }
        }
    }
    m_thread = std::thread([this] { Run(); });
}

LogWriter::~LogWriter()
{
    Stop();
    if (m_ownFd >= 0)
        ::close(m_ownFd);
}

void LogWriter::Write(LogKind kind, std::string text)
{
    const auto at = std::chrono::system_clock::now();
    std::lock_guard lock(m_mutex);
    if (m_stopping) {
        ++m_dropped;
        return;
    }
    Entry entry{m_sequence++, kind, at, std::move(text), false};
    if (Reserved(kind) && m_reserved < m_settings.reserved) {
        entry.reserved = true;
        ++m_reserved;
    } else if (m_common < m_settings.lines) {
        ++m_common;
    } else {
        // The common room is full: the newest line of the lowest kind
        // below this one makes way, or this line goes.
        bool madeWay = false;
        for (std::size_t k = 0; k < static_cast<std::size_t>(LogKind::Ptt) && k < static_cast<std::size_t>(kind); ++k) {
            if (!m_queues[k].empty()) {
                m_queues[k].pop_back();
                madeWay = true;
                break;
            }
        }
        ++m_dropped;
        // The count goes where the first line it counts was lost: after
        // every line queued before it, stamped with that moment.
        if (m_unreported++ == 0) {
            m_unreportedBefore = entry.sequence;
            m_unreportedAt = at;
        }
        if (!madeWay)
            return;
    }
    m_queues[static_cast<std::size_t>(kind)].push_back(std::move(entry));
    m_wake.notify_one();
}

void LogWriter::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
        m_flushDeadline = Clock::now() + m_settings.flushWithin;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

std::uint64_t LogWriter::Dropped() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void LogWriter::TakeBatch()
{
    while (m_pending.size() < kBatchBytes) {
        std::deque<Entry>* oldest = nullptr;
        for (std::deque<Entry>& queue : m_queues)
            if (!queue.empty() && (!oldest || queue.front().sequence < oldest->front().sequence))
                oldest = &queue;
        // The count of lines dropped, once the lines queued before the
        // first of them are out. It counts every line dropped until now,
        // later ones too: a count never waits behind a queue that a flood
        // keeps full.
        if (m_unreported > 0 && (!oldest || oldest->front().sequence >= m_unreportedBefore)) {
            m_pending += FormatLogLine(LogKind::Refusal, m_unreportedAt, DroppedText(m_unreported), m_settings.journal);
            ++m_pendingLines;
            m_unreported = 0;
            continue;
        }
        if (!oldest)
            break;
        Entry& entry = oldest->front();
        m_pending += FormatLogLine(entry.kind, entry.at, entry.text, m_settings.journal);
        ++m_pendingLines;
        --(entry.reserved ? m_reserved : m_common);
        oldest->pop_front();
    }
}

bool LogWriter::WriteSome()
{
    std::size_t length = m_pending.size();
    if (!m_nonBlocking) {
        // A descriptor that could not be made non-blocking: only as much
        // as the reader has said it has room for (a pipe that polls
        // writable takes a page).
        if (!WaitWritable(milliseconds(0)))
            return false;
        length = std::min<std::size_t>(length, PIPE_BUF);
    }
    ssize_t n = 0;
    do {
        n = m_socket ? ::send(m_fd, m_pending.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL)
                     : ::write(m_fd, m_pending.data(), length);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        const std::size_t written = static_cast<std::size_t>(n);
        // Whole lines written leave the count; a part of one stays with it.
        for (std::size_t i = 0; i < written; ++i)
            if (m_pending[i] == '\n')
                --m_pendingLines;
        m_pending.erase(0, written);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    // The reader is gone for good (EPIPE, EIO): what was taken is lost.
    std::lock_guard lock(m_mutex);
    m_dropped += m_pendingLines;
    m_pending.clear();
    m_pendingLines = 0;
    return true;
}

bool LogWriter::WaitWritable(milliseconds timeout) const
{
    pollfd watch{m_fd, POLLOUT, 0};
    int n = 0;
    do {
        n = ::poll(&watch, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0 && (watch.revents & POLLOUT) != 0;
}

void LogWriter::Run()
{
    // Signals are for the program's other threads; a write to a reader
    // gone fails with EPIPE here.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    for (;;) {
        bool stopping = false;
        Clock::time_point deadline;
        {
            std::unique_lock lock(m_mutex);
            if (m_pending.empty()) {
                m_wake.wait(lock, [this] {
                    return m_stopping || m_unreported > 0 || m_common > 0 || m_reserved > 0;
                });
                TakeBatch();
            }
            stopping = m_stopping;
            deadline = m_flushDeadline;
            if (m_pending.empty() && stopping)
                return;
        }
        if (stopping && Clock::now() >= deadline)
            break;
        if (WriteSome())
            continue;
        // Nothing taken: wait for room, without spinning on a reader that
        // polls writable and takes nothing (a stopped terminal).
        milliseconds wait = kPollSlice;
        if (stopping)
            wait = std::min(wait, std::chrono::ceil<milliseconds>(deadline - Clock::now()));
        if (wait.count() > 0 && WaitWritable(wait) && !WriteSome())
            std::this_thread::sleep_for(std::min(wait, milliseconds(10)));
    }
    // Stop's time is up with lines unwritten: they count as dropped.
    std::lock_guard lock(m_mutex);
    m_dropped += m_pendingLines + m_common + m_reserved;
}

} // namespace server
