#include "tests/server/real_rigctld.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tests/server/line_client.h" // kPatience

namespace servertest {

namespace {

// The inodes of the sockets the process holds, from its descriptors.
std::set<std::string> SocketInodes(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code ec;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// The port of an IPv4 socket among the inodes that listens; 0 when none
// does yet.
int ListeningPort(const std::set<std::string>& inodes)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
        constexpr const char* kListen = "0A";
        if (state == kListen && inodes.count(inode) && local.size() > 9)
            return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
    return 0;
}

} // namespace

std::string ProgramPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

RealRigctld::RealRigctld()
{
    const std::string path = ProgramPath("rigctld");
    if (path.empty()) {
        m_error = "rigctld is not installed (Debian package libhamlib-utils)";
        return;
    }
    testsupport::ChildOptions options;
    options.out = testsupport::Stream::DevNull;
    options.err = testsupport::Stream::DevNull;
    options.endsWithThisProcess = true;
    m_program = std::make_unique<testsupport::RunningProgram>(
        path, std::vector<std::string>{"-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", "0"}, options);
    if (!m_program->Failure().empty()) {
        m_error = "rigctld did not start: " + m_program->Failure();
        return;
    }

    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int port = 0;
    while (port == 0 && m_program->Running() && std::chrono::steady_clock::now() < deadline) {
        port = ListeningPort(SocketInodes(m_program->Pid()));
        if (port == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // no event tells when it listens
    }
    if (port == 0) {
        m_error = m_program->Running() ? "rigctld did not listen in time" : "rigctld ended at start";
        return;
    }
    // Listening is enough: the kernel queues a connection until rigctld
    // takes it. No probe connection: rigctld 4.5.4 tears a finished
    // connection down late and may then close the descriptor that the next
    // connection has been given, so a test makes one connection to it.
    m_endpoint = {boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

} // namespace servertest
