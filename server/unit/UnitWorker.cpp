#include "server/unit/UnitWorker.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "link/UnitProtocol.h"
#include "platform/serial/port_map.h"
#include "server/app/Log.h"
#include "server/app/Text.h"

namespace server {

namespace {

std::atomic<bool> g_workerAlive{false};

std::optional<int> CheckedPort(std::optional<int> port)
{
    if (port && (*port < serial::kFirstPort || *port > serial::kLastPort))
        throw std::invalid_argument("the unit's port must be Com1 ... Com16");
    return port;
}

std::string StateText(unsigned char state)
{
    if (state == 'R')
        return "receive";
    if (state == 'T')
        return "transmit";
    char text[32];
    std::snprintf(text, sizeof text, "neither (state byte 0x%02X)", static_cast<unsigned>(state));
    return text;
}

} // namespace

// Taken before anything is installed: a second worker is refused before it
// touches a sink.
UnitWorker::Claim::Claim()
{
    if (g_workerAlive.exchange(true))
        throw std::logic_error("the unit has a worker already");
}

UnitWorker::Claim::~Claim() { g_workerAlive.store(false); }

UnitWorker::UnitWorker(std::optional<int> port, Post post, std::chrono::milliseconds lineSettle)
    : m_fixedPort(CheckedPort(port)), m_post(std::move(post)), m_lineSettle(lineSettle), m_port(m_fixedPort),
      m_thread([this] { Run(); })
{
}

UnitWorker::~UnitWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    // The queued jobs and undelivered completions go with the members, on
    // this thread; the message sinks are put back after them.
}

void UnitWorker::Command(UnitCommand command, CommandDone done)
{
    Job job;
    job.command = command;
    job.commandDone = std::move(done);
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void UnitWorker::Scan(ScanDone done)
{
    Job job;
    job.scan = true;
    job.scanDone = std::move(done);
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void UnitWorker::Forget()
{
    std::lock_guard lock(m_mutex);
    if (!m_fixedPort)
        m_port.reset();
}

std::optional<int> UnitWorker::Port() const
{
    std::lock_guard lock(m_mutex);
    return m_port;
}

bool UnitWorker::Idle() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.empty() && !m_running;
}

void UnitWorker::Run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                break;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_running = true;
        }
        if (job.scan)
            RunScan(job);
        else
            RunCommand(job);
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    ReceiveBeforeStopping();
}

CycleResult UnitWorker::Cycle(UnitExchange& exchange, UnitCommand command)
{
    const std::optional<int> port = Port();
    if (!port) {
        CycleResult result;
        result.error = "no port known for the unit: no scan has found it";
        LogUnreachable(result);
        return result;
    }
    // Only a stop cuts the wait short, and then no completion is posted:
    // the result is not seen. A Receive goes all the same.
    if (!LetLineSettle(std::string(CommandName(command)) + " to " + PortName(*port)) &&
        command != UnitCommand::Receive) {
        CycleResult result;
        result.port = *port;
        result.error = PortName(*port) + ": not sent, the worker stopped";
        return result;
    }
    LogVerbose(std::string("sending ") + CommandName(command) + " to " + PortName(*port));
    m_messages.BeginCycle(*port);
    CycleResult result = exchange.Command(command, *port);
    result.messages = m_messages.EndCycle();
    LogUnreachable(result);
    NoteReply(result);
    return result;
}

// Waits until the line has settled after the last cycle without a whole
// reply, if it has not yet; false when there was a wait and the worker is
// stopping (it ends at once then).
bool UnitWorker::LetLineSettle(const std::string& before)
{
    if (!m_settledAt)
        return true;
    const std::chrono::steady_clock::duration left = *m_settledAt - std::chrono::steady_clock::now();
    m_settledAt.reset();
    if (left <= std::chrono::steady_clock::duration::zero())
        return true;
    LogVerbose("letting the line settle for " +
               DurationText(std::chrono::ceil<std::chrono::milliseconds>(left)) + " before " + before);
    return WaitBeforeRetry(left);
}

// A cycle that sent its frame and got no reply, or only part of one, has
// the line left to settle before the next one begins. One line when that
// begins to happen, and one when whole replies come in time again.
void UnitWorker::NoteReply(const CycleResult& result)
{
    if (result.outcome == CycleResult::Outcome::NoUnit)
        return;
    const bool whole = result.outcome == CycleResult::Outcome::Reported &&
                       result.replyBytes >= static_cast<int>(protocol::kFrameLength);
    if (whole) {
        if (m_settling)
            Log(LogKind::Info,
                PortName(result.port) + ": whole replies in time again; cycles no longer wait for the line to settle");
        m_settling = false;
        return;
    }
    m_settledAt = std::chrono::steady_clock::now() + m_lineSettle;
    if (m_settling)
        return;
    m_settling = true;
    const std::string what = result.outcome == CycleResult::Outcome::NoAnswer
                                 ? "no reply in time"
                                 : std::to_string(result.replyBytes) + " of " +
                                       std::to_string(protocol::kFrameLength) + " reply bytes in time";
    Log(LogKind::Info, PortName(result.port) + ": " + what + "; a cycle after one without a whole reply now waits " +
                           DurationText(m_lineSettle) + " for the line to settle, so that a late reply is discarded");
}

void UnitWorker::LogUnreachable(const CycleResult& result)
{
    if (result.outcome != CycleResult::Outcome::NoUnit) {
        m_unreachable.clear();
        return;
    }
    if (result.error != m_unreachable)
        Log(LogKind::Error, result.error);
    m_unreachable = result.error;
}

void UnitWorker::RunCommand(Job& job)
{
    UnitExchange exchange([this](std::chrono::steady_clock::duration wait) { return WaitBeforeRetry(wait); });
    const CycleResult result = Cycle(exchange, job.command);
    Deliver([done = std::move(job.commandDone), result] {
        if (done)
            done(result);
    });
}

void UnitWorker::RunScan(Job& job)
{
    UnitExchange exchange([this](std::chrono::steady_clock::duration wait) { return WaitBeforeRetry(wait); });
    const int first = m_fixedPort.value_or(serial::kFirstPort);
    const int last = m_fixedPort.value_or(serial::kLastPort);
    std::optional<int> found;
    bool stopped = false;
    for (int port = first; port <= last && !found; ++port) {
        if (Stopping() || !LetLineSettle("probing " + PortName(port))) {
            stopped = true;
            break;
        }
        m_messages.BeginCycle(port);
        if (exchange.Probe(port))
            found = port;
        m_messages.EndCycle();
    }
    if (!stopped) {
        if (!m_fixedPort) {
            std::lock_guard lock(m_mutex);
            m_port = found;
        }
        LogScan(found);
    }
    Deliver([done = std::move(job.scanDone), found] {
        if (done)
            done(found);
    });
}

// Only a change of what the scans find is worth a line: an owner that
// scans again and again for a unit that is not there writes one line.
void UnitWorker::LogScan(std::optional<int> found)
{
    if (m_scanLogged && found == m_lastFound)
        return;
    m_scanLogged = true;
    m_lastFound = found;
    if (found)
        Log(LogKind::Info, "unit found on " + PortName(*found));
    else if (m_fixedPort)
        Log(LogKind::Error, "no unit answers on " + PortName(*m_fixedPort));
    else
        Log(LogKind::Error, "no unit found on Com1 ... Com16");
}

// A Receive that was asked for and not yet sent is sent even now: the
// owner may have keyed the transmitter and be on its way out.
void UnitWorker::ReceiveBeforeStopping()
{
    bool receiveQueued = false;
    {
        std::lock_guard lock(m_mutex);
        receiveQueued = std::any_of(m_queue.begin(), m_queue.end(), [](const Job& job) {
            return !job.scan && job.command == UnitCommand::Receive;
        });
    }
    if (!receiveQueued)
        return;
    // The worker is stopping, so the usual wait would end at once: a held
    // port still gets its full patience.
    UnitExchange exchange([](std::chrono::steady_clock::duration wait) {
        std::this_thread::sleep_for(wait);
        return true;
    });
    const CycleResult result = Cycle(exchange, UnitCommand::Receive);
    if (result.outcome == CycleResult::Outcome::Reported)
        Log(LogKind::FailSafe, PortName(result.port) + ": receive sent as the worker stopped; the unit reports " +
            StateText(result.state));
    else if (result.outcome == CycleResult::Outcome::NoAnswer)
        Log(LogKind::FailSafeFault, result.error + " to the receive sent as the worker stopped");
}

void UnitWorker::Deliver(std::function<void()> completion)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            m_undelivered.push_back(std::move(completion));
            return;
        }
    }
    m_post(std::move(completion));
}

bool UnitWorker::WaitBeforeRetry(std::chrono::steady_clock::duration wait)
{
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, wait, [this] { return m_stopping; });
}

bool UnitWorker::Stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

} // namespace server
