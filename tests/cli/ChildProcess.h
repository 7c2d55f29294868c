// Runs a program as a child process and collects what it printed and how
// it ended. The child inherits this process's environment (so a private
// ports directory reaches it), with any extra variables given in place of
// those of the same name. It starts with the stop signals at their default
// actions and no signal blocked, whatever this process was started with.
// A child still running at the deadline is killed.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace clitest {

struct ProgramResult {
    int exitCode = -1;     // 128 + signal when a signal ended it
    int signal = 0;        // the signal that ended it; 0 when it exited
    bool timedOut = false; // killed at the deadline
    std::string out;
    std::string err;
    std::string failure;   // why the child could not be run; empty when it ran
    int failureErrno = 0;  // the errno behind failure
};

// What the child's descriptors 0, 1 and 2 are.
enum class Stream {
    Captured, // a pipe to us (input: /dev/null)
    Closed,
    DevNull,
    DevFull,
    BrokenPipe, // a pipe nobody reads: a write raises SIGPIPE
};

struct ChildOptions {
    Stream in = Stream::DevNull;
    Stream out = Stream::Captured;
    Stream err = Stream::Captured;
    std::vector<std::string> extraEnvironment;
    // Run with user and group 65534 and no supplementary groups, as an
    // unprivileged user would; only possible when this process is root.
    bool dropPrivileges = false;
    int ignoredSignal = 0; // a signal the child starts with ignored, as under nohup
};

// A child that runs while the test goes on.
class RunningProgram {
public:
    // Starts the program; Failure() says why when it could not be run
    // (then Finish returns at once with that failure).
    RunningProgram(const std::string& path, const std::vector<std::string>& arguments,
                   const ChildOptions& options = {});
    ~RunningProgram(); // kills and reaps a child that Finish has not reaped
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Signal(int signal) const;

    // Collects the output until the child closes it, and reaps the child;
    // kills it at the deadline. Once.
    ProgramResult Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    ProgramResult m_result;
};

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::vector<std::string>& extraEnvironment = {});

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const ChildOptions& options);

} // namespace clitest
