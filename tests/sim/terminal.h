// The terminal side of a serial line, as a client of the unit sees it:
// plain POSIX on the device a ports-directory link names.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

class Terminal {
public:
    // Opens path (non-blocking, no controlling terminal), makes it raw and
    // discards what waits on it. IsOpen() tells whether that worked.
    explicit Terminal(const std::string& path);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Error() const { return m_error; }

    // True when all bytes were written within a second.
    bool Write(const Bytes& bytes);

    // What arrives until count bytes have come or the time is up; stops
    // early at a hang-up, which HungUp() then reports.
    Bytes Read(std::size_t count, std::chrono::milliseconds timeout);

    // Like Read, with the time each byte was seen.
    struct Arrival {
        std::uint8_t byte;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Arrival> ReadTimed(std::size_t count, std::chrono::milliseconds timeout);

    // Writes a frame and reads up to 4 reply bytes. The default wait ends
    // as soon as 4 bytes are in; it is long only for a busy machine's sake.
    Bytes Exchange(const Bytes& frame, std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});

    bool HungUp() const { return m_hungUp; }
    void Close();

private:
    int m_fd = -1;
    bool m_hungUp = false;
    std::string m_error;
};

// Where the symbolic link at path points (empty if it is none), and whether
// anything, a dangling link included, stands at path.
std::string LinkTarget(const std::string& path);
bool Exists(const std::string& path);

} // namespace simtest
