/*
 * Starts a program with posix_spawn, gathers its standard output and standard error through two
 * pipes, and turns its wait status into an exit code. The parent gives up its own write ends once
 * the child has started, then polls both read ends until each reports end of file or the deadline
 * passes. A child that misses the deadline, or whose output can no longer be polled, is killed
 * before it is reaped. Pipe and spawn errors return early with a failure text, and the pipes close
 * themselves on every path.
 */
#include "tests/cli/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace clitest {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor of -1 means closed. Each close resets its field, so closing the write end early and
// again in the destructor never hits a number that has since been reused.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() { CloseBoth(); }
    void CloseBoth()
    {
        CloseWrite();
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void CloseWrite()
    {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

bool OpenPipe(Pipe& pipe)
{
    // Close-on-exec, so that a child started by another test thread does
    // not hold our pipe open; dup2 in the child clears it on 1 and 2.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pipe.read = fds[0];
    pipe.write = fds[1];
    return true;
}

} // namespace

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, const std::vector<std::string>& extraEnvironment)
{
    ProgramResult result;
    Pipe out, err;
    if (!OpenPipe(out) || !OpenPipe(err)) {
        result.failure = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    // The pointers in argv point into these strings, so the vector must be complete before they
    // are taken: a later insertion could move the text. The path itself becomes argv[0].
    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        envText.emplace_back(*e);
    envText.insert(envText.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, which is why the message
    // below is built from the return value.
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent still held a write end, the read end would never report end of file and the
    // loop below would run to the deadline.
    out.CloseWrite();
    err.CloseWrite();
    if (spawned != 0) {
        result.failure = "posix_spawn " + path + ": " + std::strerror(spawned);
        return result;
    }

    const Clock::time_point deadline = Clock::now() + timeout;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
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
            // Any event leads to a read, including a hang-up without data, since only a read
            // returning 0 shows the end.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll ignores negative descriptors, so a finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (result.timedOut || !result.failure.empty())
        ::kill(pid, SIGKILL);

    // A signal death becomes 128 plus its number, so the SIGKILL sent above gives 137.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    return result;
}

} // namespace clitest
