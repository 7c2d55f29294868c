// A write is done when its bytes have left the port. With the handshake on
// and CTS low they never do; a pseudo-terminal has no output queue to show
// that, so the backend reports the queue as a UART's driver would.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/serial/serial.h"
#include "tests/platform/serial/counting_backend.h"
#include "tests/platform/serial/port_fixture.h"
#include "tests/platform/serial/timeline.h"
#include "tests/support/case_name.h"

namespace porttest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kProbe("\xFA\x78\x00\x00", 4);

// The output queue as a driver reports it: the counts in turn, the last
// repeated for every later look.
class QueueBackend : public CountingBackend {
public:
    explicit QueueBackend(std::vector<int> queued) : m_queued(std::move(queued)) {}
    int OutputQueued(int, int* bytes) override
    {
        const size_t look = m_looks++;
        *bytes = m_queued[look < m_queued.size() ? look : m_queued.size() - 1];
        return 0;
    }
    std::atomic<size_t> m_looks{0};

private:
    std::vector<int> m_queued;
};

struct DrainCase {
    const char* situation;
    DWORD baudRate;
    std::vector<int> queued;
    bool replyAfter20Ms; // the far end answers while the write waits
    BOOL result;
    int error;           // when the write fails
    DWORD written;
    int waits;           // -1: as many as the deadline allows
    int longestStepMs;   // the queue's bytes at the line's speed
    bool flushed;
};

void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.situation; }

class DrainTest : public PortTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainTest, AWriteEndsWhenTheQueueHasDrained)
{
    const DrainCase& c = GetParam();
    const HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.BaudRate = c.baudRate;
    ASSERT_TRUE(SetCommState(port, &dcb));
    COMMTIMEOUTS timeouts = kLinkTimeouts; // 90 ms for four bytes
    ASSERT_TRUE(SetCommTimeouts(port, &timeouts));

    QueueBackend driver(c.queued);
    DWORD written = 99;
    BOOL result = FALSE;
    const Clock::time_point began = Clock::now();
    {
        serial::ScopedBackend installed(driver);
        std::vector<Timeline::Step> steps;
        if (c.replyAfter20Ms)
            steps.push_back({milliseconds(20), [this] { m_pty.Send("\xFA\x78R", 4); }});
        Timeline line(std::move(steps));
        result = WriteFile(port, kProbe.data(), 4, &written, nullptr);
        if (!result) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        }
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(written, c.written);
    const std::vector<CountingBackend::Wait> waits = driver.Waits();
    if (c.waits >= 0) {
        EXPECT_EQ(static_cast<int>(waits.size()), c.waits);
    }
    for (const CountingBackend::Wait& wait : waits)
        EXPECT_LE(wait.timeoutMs, c.longestStepMs) << "a step longer than the queue takes to leave";
    const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (c.error == ETIMEDOUT) {
        EXPECT_GE(elapsedMs, 90.0) << "the write gave up before its time-out";
    }
    EXPECT_EQ(driver.m_flushes, c.flushed ? std::vector<int>{TCOFLUSH} : std::vector<int>{});

    // A reply that ended the wait is still there to be read.
    if (c.replyAfter20Ms) {
        char reply[4] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(port, reply, 4, &read, nullptr));
        EXPECT_EQ(std::string(reply, read), std::string("\xFA\x78R", 4));
    }
    EXPECT_TRUE(CloseHandle(port));
}

INSTANTIATE_TEST_SUITE_P(
    OutputQueue, DrainTest,
    ::testing::Values(
        DrainCase{"queue empty at once", 9600, {0}, false, TRUE, 0, 4, 0, 5, false},
        DrainCase{"drains after three steps at 9600", 9600, {4, 4, 2, 0}, false, TRUE, 0, 4, 3, 5, false},
        DrainCase{"steps sized for 1200 bit/s", 1200, {4, 4, 0}, false, TRUE, 0, 4, 2, 34, false},
        DrainCase{"never drains: CTS held low", 9600, {4}, false, FALSE, ETIMEDOUT, 0, -1, 5, true},
        DrainCase{"half the frame left", 9600, {4, 2}, false, FALSE, ETIMEDOUT, 2, -1, 5, true},
        DrainCase{"a reply shows the frame left", 9600, {4}, true, TRUE, 0, 4, -1, 5, false}),
    testsupport::SituationName{testsupport::NameStyle::Underscored});

} // namespace
} // namespace porttest
