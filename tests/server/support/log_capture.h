// Collects the server's log lines for a test, from any thread, for as
// long as it lives.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/app/Log.h"

namespace servertest {

class LogCapture {
public:
    LogCapture()
    {
        m_previous = server::SetLogSink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~LogCapture() { server::SetLogSink(std::move(m_previous)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::size_t Count(std::string_view text) const
    {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const std::string& line : m_lines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool Contains(std::string_view text) const { return Count(text) > 0; }
    // Every line, one a line, for a failure message.
    std::string All() const
    {
        std::string all;
        for (const std::string& line : Lines())
            all += line + "\n";
        return all;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    server::LogSink m_previous;
};

} // namespace servertest
