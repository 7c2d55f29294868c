#include "server/upstream/RigDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>

#include "platform/common/file_descriptor.h"
#include "server/app/Log.h"
#include "server/app/Text.h"

namespace server {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The longest line of the child's output logged as one; a longer one is
// logged in pieces of this size.
constexpr std::size_t kLongestLine = 4096;

// A free port of 127.0.0.1 at this moment; 0 when none can be bound.
std::uint16_t PickPort(std::string* error)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    acceptor.open(any.protocol(), ec);
    if (!ec)
        acceptor.bind(any, ec);
    std::uint16_t port = 0;
    if (!ec)
        port = acceptor.local_endpoint(ec).port();
    if (ec) {
        *error = "cannot pick a port of 127.0.0.1 for rigctld: " + ec.message();
        return 0;
    }
    return port;
}

// Whether some socket listens on 127.0.0.1:port, as the kernel's table of
// TCP sockets says. A connection made only to find out would not do:
// rigctld closes the transceiver when its last client leaves, and resets
// the connection that comes meanwhile.
bool Listening(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (fields >> slot >> local >> remote >> state && local == wanted && state == "0A")
            return true;
    }
    return false;
}

std::string HowItEnded(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = ::sigabbrev_np(signal);
        return "killed by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "ended (status " + std::to_string(status) + ")";
}

} // namespace

// One child: its process, the end of its output pipe and its process
// descriptor, which becomes readable when it ends.
struct RigDaemon::Run {
    explicit Run(asio::io_context& io) : output(io), exit(io) {}
    pid_t pid = 0;
    asio::posix::stream_descriptor output;
    asio::posix::stream_descriptor exit;
    std::string pending; // output read and not yet logged
    Clock::time_point started;
    std::uint64_t connectionsAtStart = 0;
    bool said = false; // it printed something
    bool outputEnded = false;
    bool exited = false;
    int status = 0;
};

RigDaemon::RigDaemon(asio::io_context& io, RigDaemonSettings settings, Hooks hooks, RigDaemonTiming timing)
    : m_io(io)
    , m_settings(std::move(settings))
    , m_hooks(std::move(hooks))
    , m_timing(timing)
    , m_restartTimer(io)
    , m_backOff(timing.firstBackOff)
{
}

RigDaemon::~RigDaemon()
{
    Stop();
    *m_alive = false;
}

pid_t RigDaemon::Pid() const
{
    return m_run && !m_run->exited ? m_run->pid : 0;
}

std::vector<std::string> RigDaemon::Arguments(std::uint16_t port) const
{
    std::vector<std::string> arguments{"-m", std::to_string(m_settings.model), "-r", m_settings.device};
    if (m_settings.speed) {
        arguments.push_back("-s");
        arguments.push_back(std::to_string(*m_settings.speed));
    }
    if (!m_settings.conf.empty()) {
        std::string joined;
        for (const std::string& pair : m_settings.conf)
            joined += (joined.empty() ? "" : ",") + pair;
        arguments.push_back("-C");
        arguments.push_back(joined);
    }
    arguments.push_back("-P");
    arguments.push_back(m_settings.ptt);
    if (!m_settings.pttDevice.empty()) {
        arguments.push_back("-p");
        arguments.push_back(m_settings.pttDevice);
    }
    for (const char* tail : {"-T", "127.0.0.1", "-t"})
        arguments.push_back(tail);
    arguments.push_back(std::to_string(port));
    return arguments;
}

std::string RigDaemon::FindOnPath(const std::string& name)
{
    std::string path;
    if (const char* variable = std::getenv("PATH")) {
        path = variable;
    } else {
        const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
        path.resize(size);
        if (size > 0)
            ::confstr(_CS_PATH, path.data(), size);
        path.resize(size > 0 ? size - 1 : 0);
    }
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = path.find(':', begin);
        const std::string folder = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // An empty or relative entry names a folder by the working one, as
        // for a shell: skipped, so that no program of that name found
        // wherever the server was started from runs as the transceiver's.
        const std::string candidate = folder + "/" + name;
        struct stat status {};
        if (folder.starts_with('/') && ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return "";
        begin = end + 1;
    }
}

bool RigDaemon::Start(std::string* error)
{
    if (m_run || m_stopped)
        return true;
    return Launch(error, true);
}

bool RigDaemon::Launch(std::string* error, bool freshPort)
{
    std::uint16_t port = m_port;
    if (freshPort || port == 0) {
        std::string why;
        port = PickPort(&why);
        if (port == 0) {
            *error = why;
            return false;
        }
    }
    if (port != m_port && m_hooks.port)
        m_hooks.port(port);
    m_port = port;

    // All that the child needs, made before the fork: after it, only calls
    // that are safe in the child of a threaded program.
    std::vector<std::string> arguments = Arguments(port);
    arguments.insert(arguments.begin(), "rigctld");
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const char* program = m_settings.program.c_str();

    int pipeEnds[2] = {-1, -1};
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        *error = std::string("cannot start rigctld: pipe: ") + std::strerror(errno);
        return false;
    }
    FileDescriptor readEnd(pipeEnds[0]);
    FileDescriptor writeEnd(pipeEnds[1]);
    FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!nothing) {
        *error = std::string("cannot start rigctld: /dev/null: ") + std::strerror(errno);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ends with the server, however it ends; a server that ended
        // before the line above took effect is caught by the check.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0);
        // An ignored signal stays ignored across exec: the server ignores
        // SIGPIPE, and whatever started the server may have ignored
        // others (SIGTERM, SIGHUP under nohup). rigctld starts as from a
        // shell, every signal at its default.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        for (int signal = 1; signal < NSIG; ++signal)
            ::sigaction(signal, &byDefault, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(nothing.Get(), STDIN_FILENO) < 0 || ::dup2(writeEnd.Get(), STDOUT_FILENO) < 0 ||
            ::dup2(writeEnd.Get(), STDERR_FILENO) < 0)
            ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execv(program, argv.data());
        static const char failed[] = "cannot run rigctld\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, failed, sizeof failed - 1);
        ::_exit(127);
    }
    const int forkError = errno;
    writeEnd.Reset();
    nothing.Reset();
    if (pid < 0) {
        *error = std::string("cannot start rigctld: fork: ") + std::strerror(forkError);
        return false;
    }
    // The process descriptor of a child not yet reaped names that child
    // and no other, even should its process id be used again.
    // Through syscall: glibc's declaration lacks C linkage for C++.
    int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exitFd < 0) {
        const int openError = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        *error = std::string("cannot watch rigctld: pidfd_open: ") + std::strerror(openError);
        return false;
    }

    auto run = std::make_shared<Run>(m_io);
    run->pid = pid;
    run->output.assign(readEnd.Release());
    run->exit.assign(exitFd);
    run->started = Clock::now();
    run->connectionsAtStart = m_hooks.connections ? m_hooks.connections() : 0;
    m_run = run;
    std::string line = m_settings.program;
    for (std::size_t i = 1; i < arguments.size(); ++i)
        line += " " + arguments[i];
    Log(LogKind::Info, "started rigctld (process " + std::to_string(pid) + ") on 127.0.0.1:" + std::to_string(port) +
                           ": " + line);
    ReadOutput(run);
    WaitForExit(run);
    return true;
}

void RigDaemon::ReadOutput(const std::shared_ptr<Run>& run)
{
    asio::async_read_until(
        run->output, asio::dynamic_buffer(run->pending, kLongestLine), '\n',
        [this, alive = std::weak_ptr<bool>(m_alive), run](const boost::system::error_code& error, std::size_t count) {
            if (!alive.lock() || error == asio::error::operation_aborted)
                return;
            if (!error) {
                std::string line = run->pending.substr(0, count - 1);
                run->pending.erase(0, count);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                run->said = true;
                Log(LogKind::Info, "rigctld: " + line);
                ReadOutput(run);
                return;
            }
            if (error == asio::error::not_found) {
                // A line longer than the buffer: logged as it is so far.
                run->said = true;
                Log(LogKind::Info, "rigctld: " + run->pending);
                run->pending.clear();
                ReadOutput(run);
                return;
            }
            if (!run->pending.empty()) {
                run->said = true;
                Log(LogKind::Info, "rigctld: " + run->pending);
            }
            run->pending.clear();
            run->outputEnded = true;
            boost::system::error_code ignored;
            run->output.close(ignored);
            Ended(run);
        });
}

void RigDaemon::WaitForExit(const std::shared_ptr<Run>& run)
{
    run->exit.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this, alive = std::weak_ptr<bool>(m_alive), run](const boost::system::error_code& error) {
                             if (!alive.lock() || error == asio::error::operation_aborted || run->exited)
                                 return;
                             int status = 0;
                             const pid_t reaped = ::waitpid(run->pid, &status, WNOHANG);
                             if (reaped == 0 || (reaped < 0 && errno == EINTR)) {
                                 WaitForExit(run);
                                 return;
                             }
                             run->exited = true;
                             run->status = status;
                             boost::system::error_code ignored;
                             run->exit.close(ignored);
                             Ended(run);
                         });
}

// Once both the process has ended and its output has been read to its end,
// so that its last words are logged before what comes of its end.
void RigDaemon::Ended(const std::shared_ptr<Run>& run)
{
    if (!run->exited || !run->outputEnded || run != m_run || m_stopped)
        return;
    m_run.reset();
    const std::string how = HowItEnded(run->status);
    const bool connected = (m_hooks.connections ? m_hooks.connections() : 0) != run->connectionsAtStart;
    if (connected)
        m_connectedOnce = true;
    const bool exited = WIFEXITED(run->status);
    const int code = exited ? WEXITSTATUS(run->status) : 0;

    // Status 1 with words (a -C list longer than it takes, an option it
    // does not know) is its arguments refused, as status 2 is the set-up;
    // a port it cannot bind ends it with status 1 and no word.
    const bool refusal = exited && (code == 2 || (code == 1 && run->said));
    if (refusal && !m_connectedOnce) {
        if (m_hooks.refused)
            m_hooks.refused("rigctld " + how + " before it took a connection: it refuses the transceiver's set-up "
                            "(its own words are above; for the model number, 'rigctld --list' names those it knows)");
        return;
    }
    if (exited && code == 1 && !run->said && !connected && ++m_portFailures < kPortAttempts) {
        Log(LogKind::Error, "rigctld " + how + " before it took a connection: port " + std::to_string(m_port) +
                                " seems taken; starting it again on another port");
        std::string error;
        if (!Launch(&error, true)) {
            Log(LogKind::Error, error);
            RestartAfter(m_backOff);
        }
        return;
    }
    m_portFailures = 0;
    if (m_hurried || Clock::now() - run->started >= m_timing.steadyRun)
        m_backOff = m_timing.firstBackOff;
    Log(LogKind::Error, "rigctld (process " + std::to_string(run->pid) + ") " + how + "; starting it again in " +
                            DurationText(m_backOff));
    RestartAfter(m_backOff);
    if (!m_hurried)
        m_backOff = std::min(m_backOff * 2, m_timing.longestBackOff);
}

void RigDaemon::Hurry()
{
    if (m_stopped || m_hurried)
        return;
    m_hurried = true;
    m_backOff = m_timing.firstBackOff;
    if (m_run || !m_restartPending)
        return;
    // A start waiting out its back-off: made now, on the port of the run
    // before.
    m_restartPending = false;
    m_restartTimer.cancel();
    std::string why;
    if (!Launch(&why, false)) {
        Log(LogKind::Error, why + "; trying again in " + DurationText(m_backOff));
        RestartAfter(m_backOff);
    }
}

void RigDaemon::RestartAfter(std::chrono::milliseconds delay)
{
    m_restartPending = true;
    m_restartTimer.expires_after(delay);
    m_restartTimer.async_wait([this, alive = std::weak_ptr<bool>(m_alive)](const boost::system::error_code& error) {
        if (error || !alive.lock() || m_stopped || m_run)
            return;
        m_restartPending = false;
        std::string why;
        if (!Launch(&why, false)) {
            Log(LogKind::Error, why + "; trying again in " + DurationText(m_backOff));
            RestartAfter(m_backOff);
            if (!m_hurried)
                m_backOff = std::min(m_backOff * 2, m_timing.longestBackOff);
        }
    });
}

bool RigDaemon::WaitUntilListening(std::chrono::milliseconds patience)
{
    if (!m_run)
        return false;
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        if (Listening(m_port))
            return true;
        // Readable once the child has ended.
        pollfd ended{m_run->exit.native_handle(), POLLIN, 0};
        if (::poll(&ended, 1, 10) > 0)
            return false;
    }
    return false;
}

void RigDaemon::Stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_restartTimer.cancel();
    const std::shared_ptr<Run> run = std::move(m_run);
    if (!run)
        return;
    boost::system::error_code ignored;
    run->output.close(ignored);
    if (!run->exited) {
        ::kill(run->pid, SIGTERM);
        // Its process descriptor turns readable when it has ended.
        pollfd ended{run->exit.native_handle(), POLLIN, 0};
        const auto deadline = Clock::now() + m_timing.stopGrace;
        int ready = 0;
        while (ready <= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            ready = ::poll(&ended, 1, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno != EINTR)
                break;
        }
        if (ready <= 0) {
            Log(LogKind::Error, "rigctld (process " + std::to_string(run->pid) + ") did not end within " +
                                    DurationText(m_timing.stopGrace) + " of SIGTERM; killing it");
            ::kill(run->pid, SIGKILL);
        }
        int status = 0;
        while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
        }
        Log(LogKind::Info, "rigctld (process " + std::to_string(run->pid) + ") stopped");
    }
    run->exit.close(ignored);
}

} // namespace server
