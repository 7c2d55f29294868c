// What the unit worker's tests stand on: simulated units in a private ports
// directory, an owner's thread that is the test's own (completions queue up
// until the test runs them), the log as lines, another program that holds
// a port, and a count of the port layer's open attempts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial_backend.h"
#include "server/app/Log.h"
#include "server/unit/UnitWorker.h"
#include "sim/SimulatedUnit.h"
#include "tests/support/descriptors.h"
#include "tests/support/scoped_ports_directory.h"

namespace servertest {

// How long a test waits for something that must come.
inline constexpr std::chrono::seconds kDeadline{10};

// The owner's thread, played by the test: what the worker posts waits
// here until the test runs it.
class PostedQueue {
public:
    server::UnitWorker::Post Post();

    // Runs posted completions on this thread as they come until done()
    // holds; false when it did not within kDeadline.
    bool RunUntil(const std::function<bool()>& done);
    // How many completions wait to be run.
    std::size_t Pending() const;
    // The threads that called Post.
    std::set<std::thread::id> PostingThreads() const;
    // Drops what waits, unrun.
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_waiting;
    std::set<std::thread::id> m_threads;
};

// Another program's hold on a port's device, taken as the panel and
// zorvane-ctl take theirs (the lock) or as a program that only sets the
// line's exclusive mode does.
enum class Hold { Lock, ExclusiveMode };

class PortHold {
public:
    PortHold(const std::string& path, Hold hold);
    ~PortHold() { Release(); }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    bool Held() const { return m_fd.load() >= 0; }
    const std::string& Error() const { return m_error; }
    // Lets go; safe from any thread, and more than once.
    void Release();

private:
    Hold m_hold;
    std::atomic<int> m_fd{-1};
    std::string m_error;
};

// The system backend, with a count of the opens the port layer begins,
// and a line whose settings cannot be changed when asked for.
class CountingBackend : public serial::SystemBackend {
public:
    // onOpen (may be empty) runs as open number n (from 1) begins, on the
    // thread that opens, before the open looks at the device.
    explicit CountingBackend(std::function<void(int n)> onOpen = {}) : m_onOpen(std::move(onOpen)) {}
    int Refuse(serial::PortCall call) override;
    int Opens() const { return m_opens.load(); }
    // Every SetCommState from now on fails with EIO.
    void RefuseLineSettings() { m_refuseSettings.store(true); }

private:
    std::function<void(int)> m_onOpen;
    std::atomic<int> m_opens{0};
    std::atomic<bool> m_refuseSettings{false};
};

class UnitWorkerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a unit answering as com<number>.
    sim::SimulatedUnit& StartUnit(int number, sim::Behaviour behaviour = {});

    std::unique_ptr<server::UnitWorker> MakeWorker(std::optional<int> port,
                                                   std::chrono::milliseconds lineSettle = server::kLineSettle);
    // Waits until the worker is idle; false when it was not within kDeadline.
    static bool WaitUntilIdle(const server::UnitWorker& worker);

    // Asks and waits for the completion, running what is posted meanwhile.
    server::CycleResult Command(server::UnitWorker& worker, server::UnitCommand command);
    std::optional<int> Scan(server::UnitWorker& worker);

    // Lines logged so far, and those that contain text.
    std::vector<std::string> LogLines() const;
    std::vector<std::string> LogLinesWith(const std::string& text) const;
    // Waits until a line that contains text is logged; false when none was
    // within kDeadline.
    bool WaitForLogLine(const std::string& text) const;
    void ClearLog();

    std::unique_ptr<sim::ScopedPortsDirectory> ports;
    std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
    PostedQueue posted;

private:
    std::unique_ptr<testsupport::DescriptorWatch> m_watch;
    server::LogSink m_previousLog;
    mutable std::mutex m_logMutex;
    mutable std::condition_variable m_logged;
    std::vector<std::string> m_log;
};

// The frame the link sends for a command, and the unit's bytes as ints.
std::vector<int> FrameOf(server::UnitCommand command);
std::vector<int> Ints(const std::vector<std::uint8_t>& bytes);

} // namespace servertest
