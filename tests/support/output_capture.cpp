/*
 * Points a standard descriptor at an unlinked temporary file, then restores it and reads the file
 * back. A file takes any amount of text without a reader running alongside.
 */
#include "tests/support/output_capture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

namespace {

void FlushStream(int stream)
{
    std::fflush(stream == 1 ? stdout : stderr);
}

} // namespace

OutputCapture::OutputCapture(int stream) : m_stream(stream)
{
    std::string name = (std::filesystem::temp_directory_path() / "zorvane-capture-XXXXXX").string();
    m_file = ::mkostemp(name.data(), O_CLOEXEC);
    if (m_file < 0)
        return;
    ::unlink(name.c_str());
    // Text buffered earlier belongs to the old destination and must leave before the switch.
    FlushStream(m_stream);
    m_saved = ::fcntl(m_stream, F_DUPFD_CLOEXEC, 3);
    ::dup2(m_file, m_stream);
}

OutputCapture::~OutputCapture()
{
    Finish();
}

std::string OutputCapture::Finish()
{
    std::string text;
    // Also true after a first Finish, which makes the destructor's call harmless.
    if (m_file < 0)
        return text;
    // Flushed while still redirected, or buffered text would miss the file.
    FlushStream(m_stream);
    if (m_saved >= 0) {
        ::dup2(m_saved, m_stream);
        ::close(m_saved);
        m_saved = -1;
    }
    ::lseek(m_file, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(m_file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(m_file);
    m_file = -1;
    return text;
}

} // namespace testsupport
