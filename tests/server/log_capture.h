// Collects the server's log lines while it lives, instead of standard
// error, and puts the previous sink back when it goes.
#pragma once

#include <string>
#include <vector>

#include "server/Log.h"

namespace servertest {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Filled under the log's own lock; read it once the logging is done.
    std::vector<std::string> lines;

private:
    server::LogSink m_previous;
};

} // namespace servertest
