/*
 * Runs Hamlib's rigctld as a child process and finds out from /proc when, and on which port, it
 * listens. Start launches the program, then matches the socket inodes among the child's
 * descriptors with the kernel's table of TCP sockets until a listening one turns up. The port
 * found is stored for Port and Endpoint and is asked for again by a later Start. Kill drops the
 * child object, so Pid returns -1 until the next Start.
 */
#include "tests/server/support/rigctld_process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#ifndef ZORVANE_RIGCTLD
#error "ZORVANE_RIGCTLD must name Hamlib's rigctld"
#endif

namespace servertest {

namespace {

using boost::asio::ip::tcp;

tcp::endpoint Loopback(unsigned short port)
{
    return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// The inodes of the sockets the process holds, from its descriptors.
std::set<std::string> SocketInodes(pid_t pid)
{
    std::set<std::string> inodes;
    // A process that has just ended has no folder to list; the error is then taken as no sockets,
    // and Start learns of the end from Running.
    std::error_code ec;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // The link of a socket reads like "socket:[4242]": 8 characters before the inode and one
        // after, so 13 - 9 = 4 characters are kept. A descriptor closed since the listing sets ec
        // and is passed over.
        if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// The port of an IPv4 socket among the inodes that listens, the wanted
// one unless that is 0; 0 when none does yet.
int ListeningPort(const std::set<std::string>& inodes, int wanted)
{
    // This table covers the whole network namespace, not one process, hence the match on the
    // inodes.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
        constexpr const char* kListen = "0A";
        if (state != kListen || !inodes.count(inode) || local.find(':') == std::string::npos)
            continue;
        // Addresses are in hexadecimal: "0100007F:11B4" gives port 4532.
        const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        if (wanted == 0 || port == wanted)
            return port;
    }
    return 0;
}

} // namespace

std::string FreePort()
{
    boost::asio::io_context io;
    // Must stay open until its port has been read; it is closed on return, which frees the port
    // for rigctld.
    tcp::acceptor acceptor(io, Loopback(0));
    return std::to_string(acceptor.local_endpoint().port());
}

// m_asked is declared before m_port and so copies the port before it is moved from.
RigctldProcess::RigctldProcess(std::string port, Ptt ptt, std::vector<std::string> options)
    : m_asked(port), m_port(std::move(port)), m_ptt(ptt), m_options(std::move(options))
{
}

RigctldProcess::~RigctldProcess() = default;

std::string RigctldProcess::Start()
{
    testsupport::ChildOptions options;
    options.out = testsupport::Stream::DevNull;
    options.err = testsupport::Stream::DevNull;
    options.endsWithThisProcess = true;
    options.onlyKeptDescriptors = true;
    std::vector<std::string> arguments{"-m", "1"};
    if (m_ptt == Ptt::Rig)
        arguments.insert(arguments.end(), {std::string("-P"), std::string("RIG")});
    arguments.insert(arguments.end(), {std::string("-T"), std::string("127.0.0.1"), std::string("-t"), m_asked});
    // The test's own options come last, after the model, the PTT type and the address.
    arguments.insert(arguments.end(), m_options.begin(), m_options.end());
    m_program = std::make_unique<testsupport::RunningProgram>(ZORVANE_RIGCTLD, arguments, options);
    if (!m_program->Failure().empty())
        return "rigctld could not be run: " + m_program->Failure();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Both are read anew in each round, as the socket does not exist until rigctld opens it.
        // Asked for "0", any listening port of this process will do.
        if (const int port = ListeningPort(SocketInodes(m_program->Pid()), std::stoi(m_asked)); port != 0) {
            // Listening is enough: the kernel queues a connection until
            // rigctld takes it.
            m_port = std::to_string(port);
            // Replaces a "0" with the port found, so that rigctld comes back on the same port
            // after a Kill.
            m_asked = m_port;
            return {};
        }
        if (!m_program->Running())
            return "rigctld ended before it listened on port " + m_asked;
        if (std::chrono::steady_clock::now() > deadline)
            return "rigctld did not listen on port " + m_asked + " within 10 s";
        // No event tells when it listens; look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void RigctldProcess::Kill()
{
    if (!m_program)
        return;
    // SIGKILL also ends a process that a test has halted with SIGSTOP.
    m_program->Signal(SIGKILL);
    m_program->Finish();
    m_program.reset();
}

pid_t RigctldProcess::Pid() const
{
    return m_program ? m_program->Pid() : -1;
}

tcp::endpoint RigctldProcess::Endpoint() const
{
    return Loopback(static_cast<unsigned short>(std::stoi(m_port)));
}

} // namespace servertest
