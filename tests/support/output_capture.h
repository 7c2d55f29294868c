// Catches what this process writes to a standard stream (1 or 2) while it
// lives, at the descriptor level, so that text printed with printf or by a
// sink in the platform layer is caught as well.
#pragma once

#include <string>

namespace testsupport {

class OutputCapture {
public:
    explicit OutputCapture(int stream);
    ~OutputCapture(); // Finish()
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Puts the stream back and returns everything written meanwhile. Once.
    std::string Finish();

private:
    int m_stream;
    int m_saved = -1;
    int m_file = -1;
};

} // namespace testsupport
