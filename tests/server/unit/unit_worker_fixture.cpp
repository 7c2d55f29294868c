/*
 * Lets a test play the owner of a UnitWorker and watch it from outside. A worker from MakeWorker
 * posts completions into PostedQueue; Command and Scan ask for a job and run that queue on the
 * test's thread until their own completion has come. SetUp directs the log into m_log, which the
 * log methods search, and TearDown undoes the set-up and looks for descriptors left open. PortHold
 * and CountingBackend make a port busy or faulty. A worker must be gone before the fixture is,
 * because it posts into posted.
 */
#include "tests/server/unit/unit_worker_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace servertest {

server::UnitWorker::Post PostedQueue::Post()
{
    // The function returned runs on whichever thread posts, and it keeps a pointer to this queue,
    // which must outlive it.
    return [this](std::function<void()> completion) {
        {
            std::lock_guard lock(m_mutex);
            m_threads.insert(std::this_thread::get_id());
            m_waiting.push_back(std::move(completion));
        }
        m_posted.notify_all();
    };
}

bool PostedQueue::RunUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // done() is asked before each completion, so those behind the one that satisfied it stay
    // queued. The deadline is for the whole run, not for each completion.
    while (!done()) {
        std::function<void()> next;
        {
            std::unique_lock lock(m_mutex);
            if (!m_posted.wait_until(lock, deadline, [this] { return !m_waiting.empty(); }))
                return false;
            next = std::move(m_waiting.front());
            m_waiting.pop_front();
        }
        // Run with the lock released, since a completion may post again or ask Pending, and both
        // take m_mutex.
        next();
    }
    return true;
}

std::size_t PostedQueue::Pending() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting.size();
}

std::set<std::thread::id> PostedQueue::PostingThreads() const
{
    std::lock_guard lock(m_mutex);
    return m_threads;
}

void PostedQueue::Clear()
{
    std::lock_guard lock(m_mutex);
    m_waiting.clear();
}

PortHold::PortHold(const std::string& path, Hold hold) : m_hold(hold)
{
    // O_NONBLOCK keeps open from waiting for a carrier on the line, and O_NOCTTY keeps the
    // terminal from becoming this process's controlling one.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_error = path + ": " + std::strerror(errno);
        return;
    }
    const bool held = hold == Hold::Lock ? ::flock(fd, LOCK_EX | LOCK_NB) == 0 : ::ioctl(fd, TIOCEXCL) == 0;
    if (!held) {
        // errno is read before close, which could change it.
        m_error = path + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    m_fd.store(fd);
}

void PortHold::Release()
{
    // The exchange gives the descriptor to one caller only; a second call, or the destructor after
    // Release, gets -1 and leaves.
    const int fd = m_fd.exchange(-1);
    if (fd < 0)
        return;
    // The simulated unit keeps the terminal open, so the exclusive mode
    // would outlive this descriptor.
    if (m_hold == Hold::ExclusiveMode)
        ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

int CountingBackend::Refuse(serial::PortCall call)
{
    if (call == serial::PortCall::CreateFile) {
        // n is this open's own number, taken in one step with the count; reading m_opens again
        // could give a later one.
        const int n = ++m_opens;
        if (m_onOpen)
            m_onOpen(n);
    }
    if (call == serial::PortCall::SetCommState && m_refuseSettings.load())
        return EIO;
    return 0;
}

void UnitWorkerTest::SetUp()
{
    m_watch = std::make_unique<testsupport::DescriptorWatch>();
    ports = std::make_unique<sim::ScopedPortsDirectory>();
    ASSERT_FALSE(ports->Ports().empty()) << ports->Error();
    m_previousLog = server::SetLogSink([this](std::string_view line) {
        {
            std::lock_guard lock(m_logMutex);
            m_log.emplace_back(line);
        }
        m_logged.notify_all();
    });
}

void UnitWorkerTest::TearDown()
{
    // Waiting completions go unrun, as they may refer to locals of the finished test body. The
    // sink is put back while m_log still exists, and the watch is asked only after the units and
    // their directory are gone.
    posted.Clear();
    units.clear();
    ports.reset();
    server::SetLogSink(std::move(m_previousLog));
    server::SetVerbose(false);
    EXPECT_EQ(m_watch->Leaked(), "") << "descriptors left open";
}

sim::SimulatedUnit& UnitWorkerTest::StartUnit(int number, sim::Behaviour behaviour)
{
    // Held by pointer, so that the reference returned stays valid as units grows.
    units.push_back(std::make_unique<sim::SimulatedUnit>(ports->Ports(), number, behaviour));
    sim::SimulatedUnit& unit = *units.back();
    EXPECT_TRUE(unit.Start()) << unit.Error();
    return unit;
}

std::unique_ptr<server::UnitWorker> UnitWorkerTest::MakeWorker(std::optional<int> port,
                                                               std::chrono::milliseconds lineSettle)
{
    return std::make_unique<server::UnitWorker>(port, posted.Post(), lineSettle);
}

bool UnitWorkerTest::WaitUntilIdle(const server::UnitWorker& worker)
{
    // Idle has nothing to wait on: it is looked at again and again.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!worker.Idle()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

server::CycleResult UnitWorkerTest::Command(server::UnitWorker& worker, server::UnitCommand command)
{
    // Shared: a completion that comes too late must still find it.
    auto result = std::make_shared<std::optional<server::CycleResult>>();
    worker.Command(command, [result](const server::CycleResult& r) { *result = r; });
    EXPECT_TRUE(posted.RunUntil([result] { return result->has_value(); })) << "no completion";
    return result->value_or(server::CycleResult{});
}

std::optional<int> UnitWorkerTest::Scan(server::UnitWorker& worker)
{
    // The outer optional says that the completion came, the inner one what it found. None is
    // returned both for a missing completion and for a scan without success, but only the first
    // fails the expectation.
    auto found = std::make_shared<std::optional<std::optional<int>>>();
    worker.Scan([found](std::optional<int> port) { *found = port; });
    EXPECT_TRUE(posted.RunUntil([found] { return found->has_value(); })) << "no completion";
    return found->value_or(std::nullopt);
}

std::vector<std::string> UnitWorkerTest::LogLines() const
{
    std::lock_guard lock(m_logMutex);
    return m_log;
}

std::vector<std::string> UnitWorkerTest::LogLinesWith(const std::string& text) const
{
    std::vector<std::string> lines;
    for (const std::string& line : LogLines())
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
}

bool UnitWorkerTest::WaitForLogLine(const std::string& text) const
{
    // A line logged before the call satisfies the wait too, unless ClearLog removed it.
    std::unique_lock lock(m_logMutex);
    return m_logged.wait_for(lock, kDeadline, [&] {
        for (const std::string& line : m_log)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    });
}

void UnitWorkerTest::ClearLog()
{
    std::lock_guard lock(m_logMutex);
    m_log.clear();
}

std::vector<int> FrameOf(server::UnitCommand command)
{
    switch (command) {
    case server::UnitCommand::Receive: return {0xFA, 0x52, 0x55, 0x55};
    case server::UnitCommand::Transmit: return {0xFA, 0x54, 0x55, 0x55};
    case server::UnitCommand::State: break;
    }
    return {0xFA, 0x53, 0x55, 0x55};
}

std::vector<int> Ints(const std::vector<std::uint8_t>& bytes)
{
    return std::vector<int>(bytes.begin(), bytes.end());
}

} // namespace servertest
