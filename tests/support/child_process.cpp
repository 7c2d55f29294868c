/*
 * Starts a program as a child process with chosen streams, rights, session and limits, then
 * collects its output and how it ended. The RunningProgram constructor prepares everything that
 * needs memory, forks, and blocks until StartChild has either reached exec or sent back the step
 * that failed. LineContaining and WaitFor can then follow the running child, and Finish drains the
 * pipes, reaps and decodes the status. These methods share m_pid, which is positive only while
 * there is a child to reap, and m_outSoFar, which holds output read but not yet handed out. The
 * destructor ends and reaps whatever is left. RunProgram wraps the whole sequence in one call.
 */
#include "tests/support/child_process.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Serves as both the user id and the group id when privileges are dropped.
constexpr uid_t kUnprivilegedId = 65534;

// Close-on-exec, so that a child started by another test thread does not
// hold our pipe open; dup2 in the child clears it on 0, 1 and 2.
bool OpenPipe(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

// Resetting fd to -1 makes a second call do nothing, so error paths and the destructor need not
// track what is already closed.
void CloseIfOpen(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Copies the program into a new directory of mode 0755 under /tmp, whose
// parents every user may pass, as a file of mode 0755; the copy's path,
// or empty with the reason in error. Close-on-exec throughout, so that no
// child forked meanwhile holds the copy open for writing (its exec would
// fail with ETXTBSY).
std::string CopyWhereAnyoneCanRunIt(const std::string& program, std::string& directory, std::string& error)
{
    char pattern[] = "/tmp/zorvane-child-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return "";
    }
    // Set before anything else can fail, so that the destructor of RunningProgram also removes the
    // directory of a copy that was not completed.
    directory = pattern;
    // For a path without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole
    // name is kept: "/bin/tool" and "tool" both give "tool".
    const std::string copy = directory + "/" + program.substr(program.find_last_of('/') + 1);
    const int in = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = in < 0 ? -1 : ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    // mkdtemp makes the directory with mode 0700 and the umask can take bits from the mode given
    // to open, so both modes are set explicitly.
    bool copied = in >= 0 && out >= 0 && ::chmod(pattern, 0755) == 0 && ::fchmod(out, 0755) == 0;
    char buffer[1 << 16];
    for (ssize_t n; copied && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            copied = errno == EINTR;
            continue;
        }
        // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the next round
        // writes the remaining 25536 from offset 40000. An interrupted write adds nothing to done
        // and is tried again.
        for (ssize_t done = 0; copied && done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            copied = w > 0 || (w < 0 && errno == EINTR);
            done += std::max<ssize_t>(w, 0);
        }
    }
    if (!copied)
        error = "copy " + program + " to " + copy + ": " + std::strerror(errno);
    if (in >= 0)
        ::close(in);
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already recorded.
    if (out >= 0 && ::close(out) != 0 && copied) {
        copied = false;
        error = "copy " + program + ": " + std::strerror(errno);
    }
    return copied ? copy : "";
}

// An empty name means that no copy was made. The error_code overload keeps remove_all from
// reporting file system errors by exception, since this runs in a destructor.
void RemoveCopy(const std::string& directory)
{
    if (directory.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

// What went wrong in the child before exec, sent back through a pipe.
struct ChildFailure {
    // Index into kSteps.
    int step;
    int error;
};
// The order must match the step numbers passed to FailInChild: 0 for a standard stream up to 6 for
// the descriptor limit.
constexpr const char* kSteps[] = {"open a standard stream", "drop privileges", "exec", "outlive the test",
                                   "start a session", "take its controlling terminal",
                                   "set its descriptor limit"};

// Reads errno before making any call that could change it. It leaves with _exit rather than exit,
// so that the child does not run the test process's exit handlers or flush its copied stdio
// buffers.
[[noreturn]] void FailInChild(int reportFd, int step)
{
    const ChildFailure failure{step, errno};
    [[maybe_unused]] const ssize_t n = ::write(reportFd, &failure, sizeof failure);
    ::_exit(127);
}

// Only async-signal-safe calls from here to exec: the test process has
// threads (the simulated units).
[[noreturn]] void StartChild(const char* path, char* const* argv, char* const* envp, const ChildOptions& options,
                             const int pipes[3], int reportFd, pid_t parent)
{
    // The kernel sends the death signal only for a parent that ends after this prctl, so the
    // parent's pid, taken before the fork, is compared afterwards.
    if (options.endsWithThisProcess) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) // the test ended before the line above
            FailInChild(reportFd, 3);
    }
    // Indexed by descriptor number. There is no given input, so Stream::Given on descriptor 0
    // keeps source at -1 and is reported as step 0.
    const int given[3] = {-1, options.givenOut, options.givenErr};
    const Stream streams[3] = {options.in, options.out, options.err};
    for (int fd = 0; fd < 3; ++fd) {
        int source = -1;
        switch (streams[fd]) {
        // Input has no pipe: Captured gives the child an empty standard input from /dev/null.
        case Stream::Captured:
            source = fd == 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : pipes[fd];
            break;
        case Stream::DevNull:
            source = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            break;
        case Stream::DevFull:
            source = ::open("/dev/full", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            break;
        // The read end is closed at once, so whatever the child writes here fails with EPIPE, or
        // raises SIGPIPE where that is not ignored.
        case Stream::BrokenPipe: {
            int broken[2];
            if (::pipe2(broken, O_CLOEXEC) == 0) {
                ::close(broken[0]);
                source = broken[1];
            }
            break;
        }
        case Stream::Given:
            // dup2 of a descriptor onto itself leaves its close-on-exec flag alone, so the flag
            // has to be cleared by hand.
            if (fd == given[fd]) { // already in place: only let it through exec
                source = ::fcntl(fd, F_SETFD, 0) == 0 ? fd : -1;
                if (source < 0)
                    FailInChild(reportFd, 0);
                continue;
            }
            source = given[fd];
            break;
        // Relies on the loop having set up descriptor 1 before it comes to 2. On any other
        // descriptor the source stays -1 and the start fails.
        case Stream::AsOutput:
            source = fd == 2 ? 1 : -1;
            break;
        case Stream::Closed:
        case Stream::Inherited:
            continue;
        }
        if (source < 0 || ::dup2(source, fd) < 0)
            FailInChild(reportFd, 0);
    }
    // Closed only after the loop: with 0 closed inside it, the next open would be given number 0
    // and then be closed here or mistaken for standard input.
    for (int fd = 0; fd < 3; ++fd)
        if (streams[fd] == Stream::Closed)
            ::close(fd);

    // Marks the descriptors instead of closing them, because the report pipe must stay usable
    // until exec.
    if (options.onlyKeptDescriptors && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // A kernel without the flag: one at a time, as far as descriptors
        // usually go.
        for (int fd = 3; fd < 4096; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Comes after the marking above, which would otherwise set the flag again on the descriptors
    // to keep.
    for (const int kept : options.keptDescriptors)
        if (::fcntl(kept, F_SETFD, 0) != 0)
            FailInChild(reportFd, 0);

    // Only a session leader without a controlling terminal can acquire one, so asking for a
    // terminal implies a new session.
    if ((options.newSession || !options.controllingTerminal.empty()) && ::setsid() < 0)
        FailInChild(reportFd, 4);
    if (!options.controllingTerminal.empty()) {
        const int terminal = ::open(options.controllingTerminal.c_str(), O_RDWR | O_CLOEXEC);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0)
            FailInChild(reportFd, 5);
    }

    // Groups go first and the user id last: once the user id is given up, the process no longer
    // has the right to change its groups.
    if (options.dropPrivileges) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
            ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)
            FailInChild(reportFd, 1);
    }

    // Without a hard limit of its own the soft one serves for both: a limit of 64 and a hard limit
    // of 0 set 64 and 64.
    if (options.descriptorLimit > 0) {
        const rlimit limit{options.descriptorLimit,
                           options.descriptorHardLimit > 0 ? options.descriptorHardLimit : options.descriptorLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            FailInChild(reportFd, 6);
    }

    // Ignored signals stay ignored across exec, so these are set back to the default explicitly,
    // and ignoredSignal, if it is one of the four, reaches the program ignored.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        action.sa_handler = signal == options.ignoredSignal ? SIG_IGN : SIG_DFL;
        ::sigaction(signal, &action, nullptr);
    }
    // The signal mask also survives exec; a signal blocked in the forking thread would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(path, argv, envp);
    // Reached only when execve fails, as it does not return on success.
    FailInChild(reportFd, 2);
}

} // namespace

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& arguments,
                               const ChildOptions& options)
{
    // The program sees the original path as argv[0], even when a copy of it is what runs.
    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    // Points into the strings of argvText, which must not change from here on. Both arrays are
    // built before the fork because allocating memory in the child is not async-signal-safe.
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // An extra variable replaces one of the same name.
    auto replaced = [&options](const std::string& entry) {
        // The comparison includes the '=': "HOME=/x" compares five characters, so it replaces
        // "HOME=/root" but not "HOMEDIR=/y". An entry without '=' replaces nothing, though it is
        // still appended.
        for (const std::string& extra : options.extraEnvironment) {
            const std::size_t nameEnd = extra.find('=');
            if (nameEnd != std::string::npos && entry.compare(0, nameEnd + 1, extra, 0, nameEnd + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        if (!replaced(*e))
            envText.emplace_back(*e);
    envText.insert(envText.end(), options.extraEnvironment.begin(), options.extraEnvironment.end());
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = path;
    if (options.dropPrivileges) {
        std::string error;
        program = CopyWhereAnyoneCanRunIt(path, m_copyDirectory, error);
        if (program.empty()) {
            m_result.failure = error;
            return;
        }
    }

    // The -1 values let the error path close all six ends, whichever pipe could not be opened.
    int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    if (!OpenPipe(out) || !OpenPipe(err) || !OpenPipe(report)) {
        m_result.failure = std::string("pipe: ") + std::strerror(errno);
        for (int* fds : {out, err, report}) {
            CloseIfOpen(fds[0]);
            CloseIfOpen(fds[1]);
        }
        return;
    }
    const int pipes[3] = {-1, out[1], err[1]};
    m_endGrace = options.endGrace;
    // Taken before the fork; in the child, getppid could already name whoever adopted it.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0)
        StartChild(program.c_str(), argv.data(), envp.data(), options, pipes, report[1], parent);
    // Saved because the closes below may change errno.
    const int forkError = errno;
    // The parent must give up its write ends, or the reads would never see end of file and the
    // wait on the report pipe below would not return after a successful exec.
    CloseIfOpen(out[1]);
    CloseIfOpen(err[1]);
    CloseIfOpen(report[1]);
    m_out = out[0];
    m_err = err[0];
    if (m_pid < 0) {
        m_result.failure = std::string("fork: ") + std::strerror(forkError);
        CloseIfOpen(report[0]);
        return;
    }

    // Nothing comes through the report pipe when exec succeeded: it closes
    // with the exec.
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    CloseIfOpen(report[0]);
    // A whole record means the child failed before exec. m_pid stays set, as that child still has
    // to be reaped by Finish, WaitFor or the destructor.
    if (n == static_cast<ssize_t>(sizeof failure)) {
        m_result.failure = std::string("child could not ") + kSteps[failure.step] + ": " + std::strerror(failure.error);
        m_result.failureErrno = failure.error;
    }
    // The child has not been reaped, so its pid cannot have been reused yet. The descriptor
    // becomes readable when the child ends, which lets WaitFor poll with a timeout.
    m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
}

// With a grace period the child first gets SIGTERM and time to end; WaitFor reaps it and clears
// m_pid if it does. Otherwise SIGKILL follows, and the blocking Reap leaves no zombie.
RunningProgram::~RunningProgram()
{
    if (m_pid > 0 && m_endGrace.count() > 0 && ::kill(m_pid, SIGTERM) == 0)
        WaitFor(m_endGrace);
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        Reap(0);
    }
    CloseIfOpen(m_pidFd);
    CloseIfOpen(m_out);
    CloseIfOpen(m_err);
    RemoveCopy(m_copyDirectory);
}

// With options 0 this blocks until the child ends; with WNOHANG a result of 0 means it still runs
// and m_pid is kept. Clearing m_pid after reaping matters because the system may give that pid to
// another process, which Signal must not hit.
void RunningProgram::Reap(int options)
{
    int status = 0;
    rusage usage{};
    pid_t reaped;
    while ((reaped = ::wait4(m_pid, &status, options, &usage)) < 0 && errno == EINTR) {
    }
    if (reaped == m_pid) {
        m_status = status;
        m_maxRssKiB = usage.ru_maxrss;
    }
    if (reaped != 0) // ended, or not ours to wait for any more
        m_pid = -1;
}

// Also true for a child that has ended but is not yet reaped, since its pid still exists.
bool RunningProgram::Signal(int signal) const
{
    return m_pid > 0 && ::kill(m_pid, signal) == 0;
}

// WNOWAIT leaves an ended child to be reaped later, so its status is not lost. With WNOHANG,
// waitid succeeds and leaves si_pid at 0 while the child still runs.
bool RunningProgram::Running() const
{
    siginfo_t info{};
    return m_pid > 0 && ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

namespace {

// The first whole line of text that contains needle (any line when it is
// empty), without its newline.
std::optional<std::string> FindLine(const std::string& text, const std::string& needle)
{
    // Text after the last newline is not considered: in "ab\ncd" a search for "cd" finds nothing
    // until its newline arrives.
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos)
            return line;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

// An empty string can mean either that no whole line came in time or that the first line is blank.
std::string RunningProgram::FirstLine(std::chrono::milliseconds timeout)
{
    return LineContaining("", timeout);
}

// Reads standard output only as far as needed. What was read stays in m_outSoFar, so a repeated
// call finds the same line again and Finish still returns the full output.
std::string RunningProgram::LineContaining(const std::string& text, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!FindLine(m_outSoFar, text) && m_out >= 0) {
        // Rounded up, so that a remaining 0.4 ms polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd in{m_out, POLLIN, 0};
        const int ready = ::poll(&in, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        m_outSoFar.append(buffer, static_cast<std::size_t>(n));
    }
    return FindLine(m_outSoFar, text).value_or(std::string());
}

// Gives the raw wait status, not an exit code, or nothing when the time runs out. The status stays
// in m_status for Finish to decode.
std::optional<int> RunningProgram::WaitFor(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (m_pid > 0 && m_pidFd >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ended{m_pidFd, POLLIN, 0};
        // A passed deadline becomes a poll of 0 ms, so a timeout of zero still checks once whether
        // the child has ended.
        const int ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        Reap(WNOHANG);
    }
    return m_status;
}

// Starts from the output that LineContaining already read, then reads both pipes side by side, so
// that a child filling one is not stuck while the other is awaited. The timeout bounds this
// reading, and output received before it expired is kept.
ProgramResult RunningProgram::Finish(std::chrono::milliseconds timeout)
{
    ProgramResult result = m_result;
    result.out = std::move(m_outSoFar);
    m_outSoFar.clear();
    // Either no child was started, and the result carries the reason, or an earlier call already
    // handed out the status.
    if (m_pid <= 0 && !m_status)
        return result;

    const Clock::time_point deadline = Clock::now() + timeout;
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // A stream that is not captured still has its pipe here; the child's write end closes at exec,
    // so it reports end of file without data.
    int open = (m_out >= 0) + (m_err >= 0);
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            result.failure = std::string("poll: ") + std::strerror(errno);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream is no longer watched. The
                // real descriptor remains in m_out or m_err and is closed below.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (m_pid > 0 && (result.timedOut || !result.failure.empty()))
        ::kill(m_pid, SIGKILL);

    if (m_pid > 0)
        Reap(0);
    CloseIfOpen(m_out);
    CloseIfOpen(m_err);
    const int status = m_status.value_or(0);
    // Marks the status as handed out, which sends a later call through the early return.
    m_status.reset();
    result.maxRssKiB = m_maxRssKiB;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        // Follows the shell's convention: a child killed by SIGKILL, signal 9, gets exit code 137.
        result.exitCode = 128 + result.signal;
    }
    return result;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, const std::vector<std::string>& extraEnvironment)
{
    ChildOptions options;
    options.extraEnvironment = extraEnvironment;
    RunningProgram program(path, arguments, options);
    return program.Finish(timeout);
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const ChildOptions& options)
{
    RunningProgram program(path, arguments, options);
    return program.Finish();
}

} // namespace testsupport
