// A pipe for the log to write to, as standard error may be: its buffer as
// small as the system allows (one page), so that a reader who does not
// read stalls the writer after a few lines; and a reader with deadlines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/file_descriptor.h"

namespace servertest {

class LogPipe {
public:
    LogPipe(); // Error() says why when there is none
    const std::string& Error() const { return m_error; }

    int WriteEnd() const { return m_write.Get(); }
    // Closes this process's write end (a child holds its own copy), so
    // that the reader sees the end once the writers are gone.
    void CloseWriteEnd() { m_write.Reset(); }
    // "device:inode" of the pipe, as JOURNAL_STREAM names a stream.
    std::string DeviceAndInode() const;

    // Fills the buffer without reading it, so that the next write waits.
    bool Fill();

    // Reads until a line containing text has come; the whole line, without
    // its newline, or empty when none came by the deadline or the pipe
    // ended first. What was read stays in All().
    std::string LineContaining(std::string_view text, std::chrono::milliseconds timeout);
    // Reads until every writer has closed; false when they had not by the
    // deadline.
    bool ReadToEnd(std::chrono::milliseconds timeout);
    // Everything read so far, and its complete lines.
    const std::string& All() const { return m_all; }
    std::vector<std::string> Lines() const;

private:
    // Reads what comes within the deadline; false at the end or when
    // nothing came.
    bool ReadSome(std::chrono::steady_clock::time_point deadline);

    FileDescriptor m_read;
    FileDescriptor m_write;
    std::string m_all;
    std::size_t m_scanned = 0; // lines before this offset have been looked at
    bool m_ended = false;
    std::string m_error;
};

} // namespace servertest
