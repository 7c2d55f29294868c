#include "tests/server/support/reference_rigctld.h"

#include <thread>

#include "tests/server/support/line_socket.h"

#ifndef ZORVANE_RIGCTLD
#error "ZORVANE_RIGCTLD must name Hamlib's rigctld"
#endif

namespace servertest {

namespace {

// Generous: the machine may be busy. Only a failing test waits this long.
constexpr auto kReplyPatience = std::chrono::seconds(20);

} // namespace

ReferenceRigctld::ReferenceRigctld()
{
    m_failure = m_rigctld.Start();
    if (!m_failure.empty())
        return;
    // It listens: the kernel takes the connection until rigctld does.
    m_socket = LineSocket::Connect(static_cast<std::uint16_t>(std::stoi(m_rigctld.Port())));
    if (!m_socket)
        m_failure = "no connection to rigctld on port " + m_rigctld.Port();
}

std::vector<std::string> ReferenceRigctld::Ask(std::string_view line,
                                               const std::function<bool(const std::string&)>& last)
{
    std::vector<std::string> reply;
    if (!m_socket || !m_socket->Send(std::string(line) + "\n"))
        return reply;
    const Clock::time_point deadline = Clock::now() + kReplyPatience;
    while (std::optional<std::string> next = m_socket->ReadLine(deadline)) {
        reply.push_back(WithoutLineEnd(*next));
        if (last(reply.back()))
            break;
    }
    return reply;
}

} // namespace servertest
