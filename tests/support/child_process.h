// Runs a program as a child process and collects what it printed and how
// it ended. The child inherits this process's environment (so a private
// ports directory reaches it), with any extra variables given in place of
// those of the same name. It starts with the stop signals at their default
// actions and no signal blocked, whatever this process was started with.
// A child still running at the deadline is killed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ProgramResult {
    int exitCode = -1;     // 128 + signal when a signal ended it
    int signal = 0;        // the signal that ended it; 0 when it exited
    bool timedOut = false; // killed at the deadline
    std::string out;
    std::string err;
    std::string failure;   // why the child could not be run; empty when it ran
    int failureErrno = 0;  // the errno behind failure
    long maxRssKiB = 0;    // the child's peak resident size
};

// What the child's descriptors 0, 1 and 2 are.
enum class Stream {
    Captured, // a pipe to us (input: /dev/null)
    Closed,
    DevNull,
    DevFull,
    BrokenPipe, // a pipe nobody reads: a write raises SIGPIPE
    Given,      // the descriptor named in ChildOptions (output and error only)
    Inherited,  // this process's own
    AsOutput,   // error only: the same file as standard output
};

struct ChildOptions {
    Stream in = Stream::DevNull;
    Stream out = Stream::Captured;
    Stream err = Stream::Captured;
    std::vector<std::string> extraEnvironment;
    // Run with user and group 65534 and no supplementary groups, as an
    // unprivileged user would; only possible when this process is root.
    // The program runs from a copy in a fresh directory under /tmp that
    // user can reach: the build tree may be in a checkout only its owner
    // may enter. argv[0] is still the path given.
    bool dropPrivileges = false;
    int ignoredSignal = 0; // a signal the child starts with ignored, as under nohup
    // A session of its own, without a controlling terminal (setsid) ...
    bool newSession = false;
    // ... or with this terminal as its controlling terminal (newSession
    // implied).
    std::string controllingTerminal;
    // The child's limit of open descriptors (RLIMIT_NOFILE), as under
    // ulimit -n; zero keeps this process's. The hard limit is the same
    // unless given (zero).
    unsigned long descriptorLimit = 0;
    unsigned long descriptorHardLimit = 0;
    int givenOut = -1; // for Stream::Given
    int givenErr = -1;
    // Descriptors of this process that the child keeps across exec (they
    // stay close-on-exec here).
    std::vector<int> keptDescriptors;
    // The child keeps no other descriptor above 2 across exec: sockets of
    // this process that are not close-on-exec (Asio's are not) do not
    // live on in a server the test starts, where they would hold a
    // connection open after the test closed it, or a port it listens on.
    bool onlyKeptDescriptors = false;
    // The child is killed when this process ends, so that a test killed
    // from outside leaves no server behind.
    bool endsWithThisProcess = false;
    // When the program is dropped while the child runs: SIGTERM first and
    // this long to end on its own before SIGKILL (zero: SIGKILL at once).
    std::chrono::milliseconds endGrace{0};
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
    bool Started() const { return m_pid > 0 || m_status.has_value(); }
    const std::string& Failure() const { return m_result.failure; }
    bool Signal(int signal) const;
    // Whether the child has not ended yet; it is not reaped by asking.
    bool Running() const;

    // The first line of captured standard output, without its newline;
    // empty when none came in time. What was read stays for Finish.
    std::string FirstLine(std::chrono::milliseconds timeout);

    // The first line of captured standard output that contains the text,
    // without its newline; empty when none came in time. For a server
    // that says what it does as it goes (error AsOutput shows its log).
    std::string LineContaining(const std::string& text, std::chrono::milliseconds timeout);

    // All of standard output read so far.
    const std::string& OutputSoFar() const { return m_outSoFar; }

    // The wait status once the child ended within the time, else none (it
    // then runs on). Reaps the child; its output stays for Finish.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout);

    // Collects the output until the child closes it, and reaps the child;
    // kills it at the deadline. Once.
    ProgramResult Finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    void Reap(int options);

    pid_t m_pid = -1;
    std::string m_copyDirectory; // holds the copy run without privileges
    int m_pidFd = -1; // readable once the child has ended
    int m_out = -1;
    int m_err = -1;
    std::chrono::milliseconds m_endGrace{0};
    std::optional<int> m_status;
    long m_maxRssKiB = 0;
    std::string m_outSoFar;
    ProgramResult m_result;
};

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::vector<std::string>& extraEnvironment = {});

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const ChildOptions& options);

} // namespace testsupport
