/*
 * Puts in a log sink at construction and hands the previous one back at destruction.
 */
#include "tests/server/log_capture.h"

#include <utility>

namespace servertest {

LogCapture::LogCapture()
{
    m_previous = server::SetLogSink([this](std::string_view line) { lines.emplace_back(line); });
}

LogCapture::~LogCapture() { server::SetLogSink(std::move(m_previous)); }

} // namespace servertest
