#include "tests/server/reference_rigctld.h"

#include <thread>

#include "tests/server/listening_socket.h"

#ifndef ZORVANE_RIGCTLD
#error "ZORVANE_RIGCTLD must name Hamlib's rigctld"
#endif

namespace servertest {

namespace {

// Generous: the machine may be busy. Only a failing test waits this long.
constexpr auto kPatience = std::chrono::seconds(20);

} // namespace

ReferenceRigctld::ReferenceRigctld()
{
    // The free port is free until rigctld takes it, unless another process
    // takes it first: then rigctld ends, and another port is tried.
    for (int attempt = 0; attempt < 3 && !m_socket; ++attempt)
        if (!StartOnFreePort())
            return;
    if (!m_socket)
        m_failure = "rigctld did not listen on any of three free ports";
}

bool ReferenceRigctld::StartOnFreePort()
{
    std::uint16_t port = 0;
    {
        const ListeningSocket probe;
        port = probe.Port();
    }
    if (port == 0) {
        m_failure = "no free port";
        return false;
    }
    testsupport::ChildOptions options;
    options.out = testsupport::Stream::DevNull;
    options.err = testsupport::Stream::DevNull;
    options.endsWithThisProcess = true;
    m_program = std::make_unique<testsupport::RunningProgram>(
        ZORVANE_RIGCTLD, std::vector<std::string>{"-m", "1", "-T", "127.0.0.1", "-t", std::to_string(port)},
        options);
    if (!m_program->Failure().empty()) {
        m_failure = "rigctld did not start: " + m_program->Failure();
        return false;
    }
    // rigctld says nothing when it is ready: try its port until it answers
    // or rigctld has ended.
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline && m_program->Running()) {
        m_socket = LineSocket::Connect(port);
        if (m_socket)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_program->Running()) {
        m_failure = "rigctld did not listen within " + std::to_string(kPatience.count()) + " s";
        return false;
    }
    return true; // it ended, the port was taken: try another
}

std::vector<std::string> ReferenceRigctld::Ask(std::string_view line,
                                               const std::function<bool(const std::string&)>& last)
{
    std::vector<std::string> reply;
    if (!m_socket || !m_socket->Write(std::string(line) + "\n"))
        return reply;
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (std::optional<std::string> next = m_socket->ReadLine(deadline)) {
        reply.push_back(*next);
        if (last(*next))
            break;
    }
    return reply;
}

} // namespace servertest
