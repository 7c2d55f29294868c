// zorvaned as the window's tests meet it: the built program on the test's
// simulated unit, with its rigctl port chosen by the system, flrig off,
// and its control socket at the default place of the test's private
// runtime folder (XDG_RUNTIME_DIR), where the window looks for it. Its log
// (standard error, verbose) is collected as it comes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

class StationServer {
public:
    // Starts the program with "--listen 127.0.0.1:0 --flrig off --verbose"
    // and the extra arguments (the unit's port, --poll, ...), and waits
    // until it listens for rigctl and on its control socket. Error() says
    // why when it did not.
    StationServer(const std::string& program, const std::vector<std::string>& extra);
    ~StationServer(); // SIGTERM, then SIGKILL after a grace; reaped
    StationServer(const StationServer&) = delete;
    StationServer& operator=(const StationServer&) = delete;

    const std::string& Error() const { return m_error; }
    bool Ready() const { return m_error.empty(); }
    std::uint16_t RigctlPort() const { return m_rigctlPort; }
    std::string RigctlAddress() const { return "127.0.0.1:" + std::to_string(m_rigctlPort); }
    pid_t Pid() const { return m_program->Pid(); }
    bool Signal(int signal) const { return m_program->Signal(signal); }
    // The wait status once it has ended within the time.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout) { return m_program->WaitFor(timeout); }

    // The log's length now, to look at what comes after it.
    std::size_t LogMark();
    // Whether a line containing the text has come after the mark; reads
    // what has come meanwhile without waiting for more.
    bool LogHas(const std::string& text, std::size_t mark = 0);
    // Waits at most the time for such a line.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t mark = 0);
    // Everything logged so far.
    const std::string& Log();

private:
    // Reads what comes until a line with the text has come after the mark
    // or the deadline; whether it came.
    bool ReadUntil(const std::string& text, std::size_t mark, std::chrono::steady_clock::time_point deadline);

    int m_log = -1; // the read end of the log's pipe
    std::string m_logText;
    std::unique_ptr<RunningProgram> m_program;
    std::uint16_t m_rigctlPort = 0;
    std::string m_error;
};

// rigctl -m 2 (the program at rigctlPath) against the server, one command
// a run; what it printed, standard error after standard output.
ProgramResult Rigctl(const std::string& rigctlPath, const StationServer& server,
                     const std::vector<std::string>& command);

} // namespace testsupport
