// The interrupt descriptor: once it is readable, a read or write that
// waits fails at once with EINTR, as a program that must stop at a signal
// needs; closing is not affected.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/common/file_descriptor.h"
#include "platform/serial/serial.h"
#include "tests/platform/serial/counting_backend.h"
#include "tests/platform/serial/port_fixture.h"
#include "tests/platform/serial/timeline.h"

namespace porttest {
namespace {

using std::chrono::milliseconds;

// Long enough that only the interrupt can end a wait within a test run.
constexpr COMMTIMEOUTS kMinuteTimeouts{0, 0, 60000, 0, 60000};

// A signal handler receives nothing but the signal number, so the pipe's write end reaches it
// through this global. It borrows the descriptor that m_writeEnd owns and must not be closed
// through here.
int g_signalPipe = -1;

extern "C" void WriteToInterruptPipe(int)
{
    // The signal can land between a failed system call and the caller's look at errno, so the
    // handler puts back what it found. Only write is called, as it is async-signal-safe.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_signalPipe, &byte, 1);
    errno = saved;
}

class InterruptTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        int ends[2] = {-1, -1};
        // Non-blocking, so that a full pipe makes the handler's write fail instead of hanging the
        // thread it interrupted.
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        m_readEnd.Reset(ends[0]);
        m_writeEnd.Reset(ends[1]);
        serial::SetInterruptDescriptor(m_readEnd.Get());
    }
    void TearDown() override
    {
        // Unregister before closing: the number of a closed descriptor can be given to another
        // file, which the port layer would then watch.
        serial::SetInterruptDescriptor(-1);
        m_readEnd.Reset();
        m_writeEnd.Reset();
        PortTest::TearDown();
    }
    // One byte makes the read end readable. No test reads it back, so the interrupt stays raised
    // until TearDown closes the pipe.
    void Interrupt() const
    {
        const char byte = 1;
        ASSERT_EQ(::write(m_writeEnd.Get(), &byte, 1), 1);
    }

    FileDescriptor m_readEnd;
    FileDescriptor m_writeEnd;
};

enum class Source { Thread, SignalHandler };
enum class Call { Read, Write };

struct InterruptCase {
    const char* situation;
    Call call;
    Source source;
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.situation; }

class InterruptedCallTest : public InterruptTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptedCallTest, EndsTheWaitWithEintr)
{
    const InterruptCase& c = GetParam();
    const HANDLE port = OpenConfigured(true, kMinuteTimeouts);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    struct sigaction previous {};
    if (c.source == Source::SignalHandler) {
        // Set before the handler is installed, so the handler cannot run while this is still -1.
        g_signalPipe = m_writeEnd.Get();
        struct sigaction action {};
        action.sa_handler = WriteToInterruptPipe;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    }
    // Taken here because pthread_self inside the step would name the thread that runs the step.
    // The signal has to hit the thread that is blocked in the call.
    const pthread_t caller = ::pthread_self();
    // The 50 ms let the call reach its wait first. Should the byte come sooner, the descriptor
    // stays readable and the outcome is the same.
    Timeline interrupt({{milliseconds(50), [&] {
                             if (c.source == Source::Thread)
                                 Interrupt();
                             else
                                 ::pthread_kill(caller, SIGUSR1);
                         }}});

    // The far end reads nothing: a large write fills the queue and waits.
    const std::vector<unsigned char> data(4 << 20, 0x55);
    char reply[4] = {};
    // 99 is no valid count for the four-byte read, so a call that leaves it untouched fails the
    // check for 0.
    DWORD done = 99;
    const DWORD size = static_cast<DWORD>(data.size());
    const BOOL result = c.call == Call::Read ? ReadFile(port, reply, 4, &done, nullptr)
                                              : WriteFile(port, data.data(), size, &done, nullptr);
    // Kept at once, before the join and sigaction can overwrite it.
    const DWORD error = GetLastError();
    // Join before the old action returns: SIGUSR1 arriving under the default action would end the
    // whole test program.
    interrupt.Join();
    if (c.source == Source::SignalHandler)
        ::sigaction(SIGUSR1, &previous, nullptr);

    // Only the interrupt ends a wait this early: a time-out would succeed.
    EXPECT_FALSE(result);
    EXPECT_EQ(error, static_cast<DWORD>(EINTR));
    // A read got nothing, as the far end sent nothing. A write may have queued part of its 4194304
    // bytes, so only a short count is certain.
    if (c.call == Call::Read)
        EXPECT_EQ(done, 0u);
    else
        EXPECT_LT(done, data.size());
    EXPECT_TRUE(CloseHandle(port)) << "the interrupt refused the close";
}

INSTANTIATE_TEST_SUITE_P(
    Descriptor, InterruptedCallTest,
    ::testing::Values(InterruptCase{"ReadFileByAThread", Call::Read, Source::Thread},
                      InterruptCase{"ReadFileByASignalHandler", Call::Read, Source::SignalHandler},
                      InterruptCase{"WriteFileByAThread", Call::Write, Source::Thread},
                      InterruptCase{"WriteFileByASignalHandler", Call::Write, Source::SignalHandler}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return std::string(info.param.situation); });

TEST_F(InterruptTest, WhileReadableEveryWaitingCallFailsAndCloseStillWorks)
{
    const HANDLE port = OpenConfigured(true, kMinuteTimeouts);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // Raised before the first read and left unread, so the second pass shows that one failed call
    // does not use the interrupt up.
    Interrupt();
    CountingBackend counting;
    serial::ScopedBackend installed(counting);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        char reply[4] = {};
        DWORD read = 99;
        EXPECT_FALSE(ReadFile(port, reply, 4, &read, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINTR));
    }
    EXPECT_EQ(counting.Waits().size(), 2u) << "each read ended at its first wait";
    EXPECT_EQ(counting.WaitsRunOut(), 0);
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(InterruptTest, MinusOneTurnsItOff)
{
    // Reads time out after 100 ms in total. With the byte still in the pipe, a descriptor that
    // stayed registered would give EINTR; the plain time-out succeeds with 0 bytes.
    const HANDLE port = OpenConfigured(true, COMMTIMEOUTS{0, 0, 100, 0, 0});
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    Interrupt();
    serial::SetInterruptDescriptor(-1);
    char reply[4] = {};
    DWORD read = 99;
    EXPECT_TRUE(ReadFile(port, reply, 4, &read, nullptr)) << GetLastError();
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(CloseHandle(port));
}

} // namespace
} // namespace porttest
