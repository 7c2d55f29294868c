// A backend that passes every call to the system and counts the ones a
// test asks about: the waits (poll), what each was given and how it ended,
// and the calls that touch the line. Counting the waits shows that a call
// did not wait where a clock could only say so on an idle machine.
#pragma once

#include <mutex>
#include <vector>

#include "platform/serial/serial_backend.h"

namespace porttest {

class CountingBackend : public serial::SystemBackend {
public:
    struct Wait {
        int timeoutMs; // as given to poll
        int result;    // poll's result: 0 when the wait ran out
    };

    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override
    {
        const int result = SystemBackend::Poll(fds, count, timeoutMs);
        std::lock_guard lock(m_mutex);
        m_waits.push_back({timeoutMs, result});
        return result;
    }
    int Open(const char* path, int flags) override
    {
        ++m_opens;
        return SystemBackend::Open(path, flags);
    }
    ssize_t Write(int fd, const void* buffer, size_t count) override
    {
        ++m_writes;
        return SystemBackend::Write(fd, buffer, count);
    }
    int SetAttributes(int fd, const termios* settings) override
    {
        ++m_settingsChanges;
        return SystemBackend::SetAttributes(fd, settings);
    }
    int Flush(int fd, int queues) override
    {
        m_flushes.push_back(queues);
        return SystemBackend::Flush(fd, queues);
    }
    int Lstat(const char* path, struct stat* info) override
    {
        ++m_reportLookups;
        return SystemBackend::Lstat(path, info);
    }
    ssize_t ReadLink(const char* path, char* buffer, size_t size) override
    {
        ++m_reportLookups;
        return SystemBackend::ReadLink(path, buffer, size);
    }

    std::vector<Wait> Waits() const
    {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }
    // Waits that ran out rather than being ended by the line.
    int WaitsRunOut() const
    {
        int count = 0;
        for (const Wait& wait : Waits())
            count += wait.result == 0 ? 1 : 0;
        return count;
    }
    void Reset()
    {
        std::lock_guard lock(m_mutex);
        m_waits.clear();
        m_opens = m_writes = m_settingsChanges = m_reportLookups = 0;
        m_flushes.clear();
    }

    int m_opens = 0;
    int m_writes = 0;
    int m_settingsChanges = 0;
    int m_reportLookups = 0;
    std::vector<int> m_flushes;

private:
    mutable std::mutex m_mutex;
    std::vector<Wait> m_waits;
};

} // namespace porttest
