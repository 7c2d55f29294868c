/*
 * Runs a server on its own thread for a test and gathers log lines in memory. Listening is settled
 * before the thread starts; the destructor closes the server on that thread, then ends it. Lines
 * can arrive while the test reads, so a mutex guards them.
 */
#include "tests/server/rigctl/rigctl_server_fixture.h"

#include <memory>

#include "server/net/RefusalLog.h"

namespace servertest {

namespace asio = boost::asio;

CapturedLog::CapturedLog()
{
    server::ServerRefusalLog().Forget(); // each kind of refusal has its line again
    // The sink holds this object's address, so tests declare the log before the server, which then
    // goes first.
    m_previous = server::SetLogSink([this](std::string_view line) {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    });
}

CapturedLog::~CapturedLog()
{
    server::SetLogSink(std::move(m_previous));
}

std::vector<std::string> CapturedLog::Lines() const
{
    std::lock_guard lock(m_mutex);
    // The copy is complete before the lock is released.
    return m_lines;
}

bool CapturedLog::Has(const std::string& text) const
{
    std::lock_guard lock(m_mutex);
    for (const std::string& line : m_lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

namespace {

server::RigctlServer::Admit EveryOne(server::RigctlServer::Admit admit)
{
    if (admit)
        return admit;
    return [](const asio::ip::tcp::endpoint&) { return std::make_shared<int>(0); };
}

} // namespace

RunningServer::RunningServer(server::RigctlServer::Admit admit, server::RigctlSession::Timing timing)
    : m_work(asio::make_work_guard(m_io)),
      m_station(m_io, {.frequency = "145000000", .mode = "FM", .passband = "15000"}, FakeStation::Timing::Inline),
      m_server(m_io, m_station, EveryOne(std::move(admit)), timing)
{
    // Before the thread runs, the server is this thread's alone.
    if (m_server.Listen({asio::ip::make_address_v4("127.0.0.1"), 0}, &m_listenError))
        m_endpoint = m_server.LocalEndpoints().at(0);
    // The work guard keeps run() going even if Listen failed; otherwise OnServerThread could wait
    // forever.
    m_thread = std::thread([this] { m_io.run(); });
}

RunningServer::~RunningServer()
{
    OnServerThread([](server::RigctlServer& server) { server.Close(); });
    m_work.reset();
    // Close has finished by now, as OnServerThread waits for it; handlers still queued are not
    // waited for.
    m_io.stop();
    m_thread.join();
}

} // namespace servertest
