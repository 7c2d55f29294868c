/*
 * Runs Hamlib's rigctld as a child process on a port fixed at construction, and takes it as ready
 * once a connection to that port succeeds. Start launches the child and repeats the probe until it
 * connects, the child ends or the time is up. Kill ends the child but leaves m_port alone, so the
 * next Start uses the same port.
 */
#include "tests/server/rigctld_upstream.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace servertest {

namespace {

using boost::asio::ip::tcp;

tcp::endpoint Loopback(unsigned short port)
{
    return {boost::asio::ip::make_address("127.0.0.1"), port};
}

} // namespace

std::string FreePort()
{
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, Loopback(0));
    return std::to_string(acceptor.local_endpoint().port());
}

RigctldUpstream::RigctldUpstream(std::string port) : m_port(std::move(port)) {}

RigctldUpstream::~RigctldUpstream() = default;

std::string RigctldUpstream::Start()
{
    testsupport::ChildOptions options;
    options.out = testsupport::Stream::DevNull;
    options.err = testsupport::Stream::DevNull;
    options.endsWithThisProcess = true;
    m_program = std::make_unique<testsupport::RunningProgram>(
        ZORVANE_RIGCTLD, std::vector<std::string>{"-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", m_port}, options);
    if (!m_program->Failure().empty())
        return "rigctld could not be run: " + m_program->Failure();
    boost::asio::io_context io;
    const auto port = static_cast<unsigned short>(std::stoi(m_port));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Each round needs a fresh socket, since one whose connect failed is not fit for another
        // try; its destructor closes it, also after the probe that succeeds.
        tcp::socket probe(io);
        boost::system::error_code error;
        probe.connect(Loopback(port), error);
        if (!error)
            return {};
        if (!m_program->Running())
            return "rigctld ended before it listened on port " + m_port;
        // Checked after the probe, so the message can carry the reason of the last refusal.
        if (std::chrono::steady_clock::now() > deadline)
            return "rigctld did not listen on port " + m_port + " within 10 s: " + error.message();
        // It opens its socket soon after it starts; ask again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void RigctldUpstream::Kill()
{
    if (!m_program)
        return;
    m_program->Signal(SIGKILL);
    m_program->Finish();
    m_program.reset();
}

} // namespace servertest
