// Reads and writes against the clock, with the link's time-outs: a read of
// four bytes ends at four bytes, 50 ms after a byte without the next, or
// 990 ms after it began; a write ends when all is sent or after 90 ms.
// Where a call must not have waited, the waits are counted through the
// backend: a clock would say so only on an idle machine.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <poll.h>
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

double Ms(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

struct Chunk {
    int atMs;
    std::string bytes;
};

// How a read must have ended, measured from when a chunk was sent.
enum class End {
    WithTheLastByte,   // at once: it had all it asked for
    IntervalAfterByte, // 50 ms after the chunk, no sooner, and well before the total
};

struct ReplyCase {
    const char* situation;
    std::vector<Chunk> chunks;
    std::string read; // what the read of four bytes returns
    End end;
    size_t endChunk;  // the chunk the end is measured from
    std::string rest; // what a second read finds: nothing is lost
};

void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.situation;
}

class ReplyTimingTest : public PortTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTimingTest, ReadEndsAsTheTimeOutsSay)
{
    const ReplyCase& c = GetParam();
    const HANDLE port = OpenConfigured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    std::vector<Timeline::Step> steps;
    for (const Chunk& chunk : c.chunks)
        steps.push_back({milliseconds(chunk.atMs), [this, bytes = chunk.bytes] {
                             ASSERT_TRUE(m_pty.Send(bytes.data(), bytes.size()));
                         }});
    char reply[4] = {};
    DWORD read = 99;
    CountingBackend counting;
    BOOL ok = FALSE;
    Clock::time_point ended;
    {
        serial::ScopedBackend installed(counting);
        Timeline timeline(std::move(steps));
        ok = ReadFile(port, reply, 4, &read, nullptr);
        ended = Clock::now();
        timeline.Join();
        if (c.end == End::IntervalAfterByte) {
            EXPECT_GE(Ms(ended - timeline.Began(c.endChunk)), 50.0) << "the read did not wait out the interval";
        }
    }

    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(std::string(reply, read), c.read);
    const std::vector<CountingBackend::Wait> waits = counting.Waits();
    ASSERT_FALSE(waits.empty());
    if (c.end == End::WithTheLastByte) {
        EXPECT_EQ(counting.WaitsRunOut(), 0) << "the read waited on although it had its bytes";
    } else {
        // The wait that ended the read was the interval's, not the total's.
        EXPECT_EQ(waits.back().result, 0);
        for (const CountingBackend::Wait& wait : waits)
            if (wait.result == 0) {
                EXPECT_LE(wait.timeoutMs, 50) << "a wait outlasted the interval";
            }
    }

    // Whatever came after the read ended is there for the next one.
    COMMTIMEOUTS shortWait{0, 0, 100, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &shortWait));
    char more[4] = {};
    DWORD rest = 0;
    ASSERT_TRUE(ReadFile(port, more, 4, &rest, nullptr));
    EXPECT_EQ(std::string(more, rest), c.rest);
    EXPECT_TRUE(CloseHandle(port));
}

const std::string kReply("\xFA\x78R\x00", 4);

INSTANTIATE_TEST_SUITE_P(
    LinkTimeouts, ReplyTimingTest,
    ::testing::Values(
        ReplyCase{"reply of four bytes", {{20, kReply}}, kReply, End::WithTheLastByte, 0, ""},
        ReplyCase{"reply of two bytes", {{20, "\xFA\x78"}}, "\xFA\x78", End::IntervalAfterByte, 0, ""},
        ReplyCase{"reply of one byte", {{20, "\xFA"}}, "\xFA", End::IntervalAfterByte, 0, ""},
        ReplyCase{"four bytes 30 ms apart",
                  {{20, "a"}, {50, "b"}, {80, "c"}, {110, "d"}}, "abcd", End::WithTheLastByte, 3, ""},
        ReplyCase{"gap of 70 ms", {{20, "ab"}, {90, "cd"}}, "ab", End::IntervalAfterByte, 0, "cd"},
        ReplyCase{"first byte after 300 ms", {{300, kReply}}, kReply, End::WithTheLastByte, 0, ""},
        ReplyCase{"more bytes than asked for", {{20, "abcdef"}}, "abcd", End::WithTheLastByte, 0, "ef"}),
    testsupport::SituationName{testsupport::NameStyle::Underscored});

TEST_F(PortTest, ASilentLineEndsTheReadAtTheTotalTimeOut)
{
    const HANDLE port = OpenConfigured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    char reply[4] = {};
    DWORD read = 99;
    CountingBackend counting;
    const Clock::time_point began = Clock::now();
    {
        serial::ScopedBackend installed(counting);
        ASSERT_TRUE(ReadFile(port, reply, 4, &read, nullptr));
    }
    EXPECT_GE(Ms(Clock::now() - began), 985.0); // 10 ms x 4 + 950 ms
    EXPECT_EQ(read, 0u);
    // One wait for the whole time-out, and nothing after it ran out.
    const std::vector<CountingBackend::Wait> waits = counting.Waits();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].result, 0);
    EXPECT_LE(waits[0].timeoutMs, 990);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(PortTest, IntervalOfAllOnesWithNoTotalsReturnsAtOnceWithWhatIsThere)
{
    const HANDLE port = OpenConfigured(true, COMMTIMEOUTS{0xFFFFFFFFu, 0, 0, 10, 50});
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(m_pty.Send("\xFA\x78", 2));
    // The bytes cross the pseudo-terminal on a kernel worker; the test's
    // own descriptor of the terminal side shows when they are there.
    pollfd arrived{m_pty.TerminalFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 2000), 1);

    char reply[4] = {};
    DWORD read = 0;
    CountingBackend counting;
    serial::ScopedBackend installed(counting);
    ASSERT_TRUE(ReadFile(port, reply, 4, &read, nullptr));
    EXPECT_EQ(std::string(reply, read), "\xFA\x78");
    ASSERT_TRUE(ReadFile(port, reply, 4, &read, nullptr));
    EXPECT_EQ(read, 0u);
    // Both reads only looked at the line: every poll was given no time.
    const std::vector<CountingBackend::Wait> waits = counting.Waits();
    EXPECT_FALSE(waits.empty());
    for (const CountingBackend::Wait& wait : waits)
        EXPECT_EQ(wait.timeoutMs, 0);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(PortTest, AWriteOfFourBytesSucceeds)
{
    const HANDLE port = OpenConfigured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const unsigned char probe[4] = {0xFA, 0x78, 0x00, 0x00};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, probe, 4, &written, nullptr));
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(m_pty.Receive(5), std::string("\xFA\x78\x00\x00", 4));
    EXPECT_TRUE(CloseHandle(port));
}

// The far end reads nothing, so the terminal's output queue fills up. A
// write not all sent by its deadline has failed: the rest is discarded.
TEST_F(PortTest, AWriteTheLineCannotTakeFailsAtItsTimeOutWithTheBytesSent)
{
    const HANDLE port = OpenConfigured(true, COMMTIMEOUTS{50, 10, 950, 0, 100});
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const std::vector<unsigned char> data(4 << 20, 0x55);
    DWORD written = 0;
    CountingBackend counting;
    const Clock::time_point began = Clock::now();
    {
        serial::ScopedBackend installed(counting);
        EXPECT_FALSE(WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ETIMEDOUT));
    }
    EXPECT_GE(Ms(Clock::now() - began), 100.0);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    // Waits within the deadline, and none after one ran out (the write may
    // also end at a wake-up that finds the deadline gone).
    EXPECT_LE(counting.WaitsRunOut(), 1);
    for (const CountingBackend::Wait& wait : counting.Waits())
        EXPECT_LE(wait.timeoutMs, 100);
    EXPECT_EQ(counting.m_flushes, std::vector<int>{TCOFLUSH});
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(PortTest, AHangUpDuringAReadFailsItAtOnceAndEveryCallAfter)
{
    const HANDLE port = OpenConfigured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    char reply[4] = {};
    DWORD read = 99;
    CountingBackend counting;
    serial::ScopedBackend installed(counting);
    Timeline unplug({{milliseconds(100), [this] { m_pty.CloseMaster(); }}});
    const BOOL ok = ReadFile(port, reply, 4, &read, nullptr);
    unplug.Join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
    EXPECT_EQ(counting.WaitsRunOut(), 0) << "the read waited for its time-out";

    const unsigned char probe[4] = {0xFA, 0x78, 0x00, 0x00};
    DWORD written = 99;
    counting.Reset();
    EXPECT_FALSE(WriteFile(port, probe, 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(ReadFile(port, reply, 4, &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
    EXPECT_EQ(counting.WaitsRunOut(), 0) << "a call after the hang-up waited";
    EXPECT_TRUE(CloseHandle(port));
}

} // namespace
} // namespace porttest
