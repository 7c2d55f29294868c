/*
 * Starts the server as a child whose standard error flows through a pipe into one growing log
 * text, which the log queries search. The constructor learns from that log when both listeners are
 * up and which rigctl port was given. Reading happens only inside these calls, on the caller's
 * thread, so the text grows only while one of them runs. A separate helper runs the rigctl client
 * once against that port.
 */
#include "tests/support/station_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kRigctlListening[] = "listening for rigctl on 127.0.0.1:";
const char kControlListening[] = "listening for control on ";

// The whole line of the text that holds `at`.
std::string LineAt(const std::string& text, std::size_t at)
{
    // In "a\nbc\nd" with `at` 3, the newline before is at 1 and the next at 4, so the result is
    // "bc". Without a later newline the count is huge and substr stops at the end of the text.
    const std::size_t start = text.rfind('\n', at);
    const std::size_t begin = start == std::string::npos ? 0 : start + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

} // namespace

StationServer::StationServer(const std::string& program, const std::vector<std::string>& extra)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    m_log = fds[0];
    std::vector<std::string> arguments{"--listen", "127.0.0.1:0", "--flrig", "off", "--web", "off", "--verbose"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ChildOptions options;
    options.out = Stream::DevNull;
    options.err = Stream::Given;
    options.givenErr = fds[1];
    options.endsWithThisProcess = true;
    options.onlyKeptDescriptors = true;
    options.endGrace = 5s;
    m_program = std::make_unique<RunningProgram>(program, arguments, options);
    ::close(fds[1]); // the server's copy is the only one
    if (!m_program->Failure().empty()) {
        m_error = m_program->Failure();
        return;
    }
    // One deadline covers both waits: 20 seconds in total, not for each.
    const auto deadline = Clock::now() + 20s;
    if (!ReadUntil(kRigctlListening, 0, deadline)) {
        m_error = "zorvaned did not listen for rigctl:\n" + m_logText;
        return;
    }
    const std::string line = LineAt(m_logText, m_logText.find(kRigctlListening));
    m_rigctlPort = static_cast<std::uint16_t>(
        std::stoi(line.substr(line.find(kRigctlListening) + sizeof kRigctlListening - 1)));
    // Searching from 0 again finds this line even if it came before the rigctl one.
    if (!ReadUntil(kControlListening, 0, deadline))
        m_error = "zorvaned did not listen on its control socket:\n" + m_logText;
}

StationServer::~StationServer()
{
    // The child must end before the read end closes, or its last log writes would meet a broken
    // pipe.
    m_program.reset();
    if (m_log >= 0)
        ::close(m_log);
}

bool StationServer::ReadUntil(const std::string& text, std::size_t mark, Clock::time_point deadline)
{
    for (;;) {
        // Looks before reading, so text already collected is found even past the deadline or after
        // the pipe closed.
        if (mark <= m_logText.size() && m_logText.find(text, mark) != std::string::npos)
            return true;
        if (m_log < 0)
            return false;
        // Rounded up so that a last fraction of a millisecond is still waited for. A negative
        // timeout would make poll wait forever, so a past deadline becomes 0, which takes only
        // what is ready.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd in{m_log, POLLIN, 0};
        const int ready = ::poll(&in, 1, static_cast<int>(left > 0 ? left : 0));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(m_log, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) { // every writer has gone
            ::close(m_log);
            m_log = -1;
            continue;
        }
        m_logText.append(buffer, static_cast<std::size_t>(n));
    }
}

std::size_t StationServer::LogMark()
{
    // The log is not expected to hold this byte, so the call reads on until nothing is ready.
    ReadUntil(std::string(1, '\x01'), 0, Clock::now());
    return m_logText.size();
}

bool StationServer::LogHas(const std::string& text, std::size_t mark)
{
    return ReadUntil(text, mark, Clock::now());
}

bool StationServer::WaitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t mark)
{
    return ReadUntil(text, mark, Clock::now() + timeout);
}

const std::string& StationServer::Log()
{
    ReadUntil(std::string(1, '\x01'), 0, Clock::now());
    return m_logText;
}

ProgramResult Rigctl(const std::string& rigctlPath, const StationServer& server,
                     const std::vector<std::string>& command)
{
    std::vector<std::string> arguments{"-m", "2", "-r", server.RigctlAddress()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ChildOptions options;
    options.err = Stream::AsOutput;
    options.onlyKeptDescriptors = true;
    RunningProgram rigctl(rigctlPath, arguments, options);
    return rigctl.Finish(30s);
}

} // namespace testsupport
