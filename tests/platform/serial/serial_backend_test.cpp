// Failures that a pseudo-terminal cannot produce, through the backend seam:
// refused calls, a driver that drops a setting, interrupted waits, reads
// that see a hang-up, and line errors with abort-on-error.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/serial/serial.h"
#include "platform/serial/serial_backend.h"
#include "tests/platform/serial/counting_backend.h"
#include "tests/platform/serial/port_fixture.h"
#include "tests/platform/serial/timeline.h"
#include "tests/support/descriptors.h"

namespace porttest {
namespace {

using Clock = std::chrono::steady_clock;
using serial::PortCall;
using std::chrono::milliseconds;

// Keeps the fraction, so a comparison with 200.0 loses nothing to truncation.
double Ms(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Turns one kind of port call away with a chosen error. Refuse is asked with the kind of call, and
// 0 lets it go ahead to the real system.
class RefusingBackend : public serial::SystemBackend {
public:
    RefusingBackend(PortCall refused, int error) : m_refused(refused), m_error(error) {}
    int Refuse(PortCall call) override { return call == m_refused ? m_error : 0; }

private:
    PortCall m_refused;
    int m_error;
};

// The length is given because the bytes contain zeros: built from the literal alone, the string
// would end after two bytes.
const std::string kProbe("\xFA\x78\x00\x00", 4);

// One row a port call: the call, made on a configured port with the
// refusal in force, and what must be as it was afterwards.
struct RefusalCase {
    const char* call;
    PortCall which;
    int error;
    // Makes the call, checks its output arguments on the way and returns its result.
    std::function<BOOL(HANDLE)> refusedCall;
    // Runs once the refusing backend is gone, so it may use port calls that work.
    std::function<void(HANDLE, PseudoTerminal&)> unchanged;
};

// Reads what is waiting on the port within 100 ms.
std::string ReadWaiting(HANDLE port)
{
    // The limit for the whole read is 0 ms a byte plus 100 ms. With three bytes waiting and eight
    // asked for, ReadFile succeeds at the time-out with a count of 3. The port keeps these
    // time-outs afterwards.
    COMMTIMEOUTS shortWait{0, 0, 100, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(port, &shortWait));
    char bytes[8] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(port, bytes, sizeof bytes, &read, nullptr));
    return std::string(bytes, read);
}

// Every row has an error number of its own, so GetLastError shows that the refusal itself came
// through and not some fixed or leftover error. Where a call fills in something, the row presets
// it with a marker value to see what a refused call does to it.
std::vector<RefusalCase> RefusalCases()
{
    return {
        {"SetupComm", PortCall::SetupComm, EACCES, [](HANDLE h) { return SetupComm(h, 128, 128); },
         [](HANDLE h, PseudoTerminal&) { EXPECT_EQ(ReadWaiting(h), "old") << "the queues were flushed"; }},
        {"GetCommState", PortCall::GetCommState, ENOMEM,
         [](HANDLE h) {
             DCB dcb{};
             dcb.BaudRate = 1234;
             const BOOL result = GetCommState(h, &dcb);
             EXPECT_EQ(dcb.BaudRate, 1234u);
             return result;
         },
         [](HANDLE, PseudoTerminal&) {}},
        {"SetCommState", PortCall::SetCommState, EPERM,
         [](HANDLE h) {
             // Works under the refusal, since SetCommState alone is turned away.
             DCB dcb{};
             EXPECT_TRUE(GetCommState(h, &dcb));
             dcb.BaudRate = 19200;
             return SetCommState(h, &dcb);
         },
         [](HANDLE, PseudoTerminal& pty) {
             // OpenConfigured had set 9600. The far end shows what the line really runs at, so a
             // 19200 that slipped through would be seen here.
             const termios seen = pty.Settings();
             EXPECT_EQ(cfgetospeed(&seen), static_cast<speed_t>(B9600));
         }},
        {"GetCommTimeouts", PortCall::GetCommTimeouts, EFAULT,
         [](HANDLE h) {
             COMMTIMEOUTS timeouts{7, 7, 7, 7, 7};
             const BOOL result = GetCommTimeouts(h, &timeouts);
             EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 7u);
             return result;
         },
         [](HANDLE, PseudoTerminal&) {}},
        {"SetCommTimeouts", PortCall::SetCommTimeouts, ENOSPC,
         [](HANDLE h) {
             // Five different values; had they been stored, the constant read back would be 3
             // instead of 950.
             COMMTIMEOUTS timeouts{1, 2, 3, 4, 5};
             return SetCommTimeouts(h, &timeouts);
         },
         [](HANDLE h, PseudoTerminal&) {
             COMMTIMEOUTS timeouts{};
             EXPECT_TRUE(GetCommTimeouts(h, &timeouts));
             EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, kLinkTimeouts.ReadTotalTimeoutConstant);
         }},
        {"WriteFile", PortCall::WriteFile, ETIMEDOUT,
         [](HANDLE h) {
             // Unlike the structures above, which a refused call leaves alone, the byte count must
             // be overwritten with 0, so that a caller who looks at the count does not take 99
             // bytes as sent. ReadFile keeps the same rule.
             DWORD written = 99;
             const BOOL result = WriteFile(h, kProbe.data(), 4, &written, nullptr);
             EXPECT_EQ(written, 0u);
             return result;
         },
         [](HANDLE, PseudoTerminal& pty) { EXPECT_EQ(pty.Receive(4, 50), ""); }},
        {"ReadFile", PortCall::ReadFile, EAGAIN,
         [](HANDLE h) {
             char bytes[4] = {};
             DWORD read = 99;
             const BOOL result = ReadFile(h, bytes, 4, &read, nullptr);
             EXPECT_EQ(read, 0u);
             return result;
         },
         [](HANDLE h, PseudoTerminal&) { EXPECT_EQ(ReadWaiting(h), "old"); }},
        // Even a refused close lets go of the port: nothing would ever close
        // it otherwise.
        {"CloseHandle", PortCall::CloseHandle, EINTR, [](HANDLE h) { return CloseHandle(h); },
         [](HANDLE h, PseudoTerminal&) {
             // The handle is dead even though CloseHandle returned FALSE, so a second try at
             // closing it would fail as well.
             EXPECT_FALSE(SetupComm(h, 128, 128));
             EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
         }},
    };
}

TEST_F(PortTest, EachRefusedCallFailsWithTheRefusalAndDoesNothing)
{
    for (const RefusalCase& c : RefusalCases()) {
        SCOPED_TRACE(c.call);
        // Configuring empties the queues, so bytes that an earlier row left unread do not add to
        // this row's "old".
        const HANDLE port = OpenConfigured();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        // Bytes waiting before the call, to show a refused flush or read
        // left them alone.
        ASSERT_TRUE(m_pty.Send("old", 3));
        // Waits at the terminal side, without reading, until the bytes are there. Otherwise a
        // flush that wrongly ran could come before them and go unnoticed.
        pollfd arrived{m_pty.TerminalFd(), POLLIN, 0};
        ASSERT_EQ(::poll(&arrived, 1, 2000), 1);
        {
            // The inner scope ends the refusal before the follow-up checks, which need working
            // calls.
            RefusingBackend refusing(c.which, c.error);
            serial::ScopedBackend installed(refusing);
            EXPECT_FALSE(c.refusedCall(port));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        }
        c.unchanged(port, m_pty);
        // In the CloseHandle row the handle is already gone, so the result is not checked.
        CloseHandle(port);
        // Whatever was refused, the port can be opened again.
        const HANDLE again = Open();
        ASSERT_NE(again, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(again));
    }
}

// The backend turns the call itself away. The fixture's TearDown then confirms that no descriptor
// stayed behind.
TEST_F(PortTest, ARefusedOpenOpensNothing)
{
    RefusingBackend refusing(PortCall::CreateFile, EACCES);
    serial::ScopedBackend installed(refusing);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
}

// A device that fails one step of the open after the descriptor exists.
class OpenStepFaultBackend : public serial::SystemBackend {
public:
    // The steps in the open that can be made to fail; those not chosen go to the real system.
    enum class Step { GetExclusive, Flock, SetExclusive };
    OpenStepFaultBackend(Step step, int error) : m_step(step), m_error(error) {}

    int GetExclusive(int fd, int* exclusive) override
    {
        return m_step == Step::GetExclusive ? Refused() : SystemBackend::GetExclusive(fd, exclusive);
    }
    int Flock(int fd, int operation) override
    {
        return m_step == Step::Flock ? Refused() : SystemBackend::Flock(fd, operation);
    }
    int SetExclusive(int fd, bool exclusive) override
    {
        // Fails just the setting of the flag. Clearing it still works, so the cleanup after a
        // failed open is not disturbed.
        return m_step == Step::SetExclusive && exclusive ? Refused() : SystemBackend::SetExclusive(fd, exclusive);
    }

private:
    // Fails as a system call does, with -1 and the reason in errno.
    int Refused()
    {
        errno = m_error;
        return -1;
    }
    Step m_step;
    int m_error;
};

TEST_F(PortTest, AnOpenStepThatFailsLeavesNothingOpenOrHeld)
{
    using Step = OpenStepFaultBackend::Step;
    // A lock held elsewhere arrives as EWOULDBLOCK and is reported as EBUSY, a port in use. The
    // other errors reach the caller unchanged.
    struct Case {
        const char* situation;
        Step step;
        int error;
        int expected;
    } const cases[] = {
        {"opened device is no terminal", Step::GetExclusive, ENOTTY, ENOTTY},
        {"exclusive flag cannot be read", Step::GetExclusive, EIO, EIO},
        {"lock held elsewhere", Step::Flock, EWOULDBLOCK, EBUSY},
        {"lock fails", Step::Flock, ENOLCK, ENOLCK},
        {"TIOCEXCL fails", Step::SetExclusive, EPERM, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        // One watch a row, started before the failing open, ties a leak to the step that caused
        // it; the fixture's own watch would tell of it at the end of the test.
        const testsupport::DescriptorWatch watch;
        {
            OpenStepFaultBackend faulty(c.step, c.error);
            serial::ScopedBackend installed(faulty);
            EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.expected));
        }
        EXPECT_EQ(watch.Leaked(), "");
        // Neither lock stayed behind.
        EXPECT_EQ(::flock(m_pty.TerminalFd(), LOCK_EX | LOCK_NB), 0);
        // Let go again, or the Open below would find the terminal locked. A flock lock belongs to
        // the open file description, which is why the test's own descriptor could detect one left
        // by the port.
        EXPECT_EQ(::flock(m_pty.TerminalFd(), LOCK_UN), 0);
        // This open covers the exclusive flag, which the flock check does not see: a flag left set
        // would make the port look in use.
        const HANDLE port = Open();
        EXPECT_NE(port, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(port));
    }
}

// Drivers that take the settings call and then do not do what it asked.
class SettingsFaultBackend : public serial::SystemBackend {
public:
    enum class Fault { RefuseSet, DropSpeed, RefuseReadBack };
    explicit SettingsFaultBackend(Fault fault) : m_fault(fault) {}

    // The first call is the change under test and gets the fault. Any later one is taken as the
    // restoring of the old settings and goes through, so the test can look at the result on the
    // real terminal.
    int SetAttributes(int fd, const termios* settings) override
    {
        ++m_sets;
        if (m_sets > 1) // putting back what was there before
            return SystemBackend::SetAttributes(fd, settings);
        if (m_fault == Fault::RefuseSet) {
            errno = EPERM;
            return -1;
        }
        // With DropSpeed the call reports success while the line runs at 38400, whatever was
        // asked. Reading the settings back is the one way to notice.
        termios changed = *settings;
        if (m_fault == Fault::DropSpeed)
            cfsetspeed(&changed, B38400);
        return SystemBackend::SetAttributes(fd, &changed);
    }
    int GetAttributes(int fd, termios* settings) override
    {
        // Reads before the first set still work, since the port needs them to know what to put
        // back.
        if (m_fault == Fault::RefuseReadBack && m_sets > 0) {
            errno = EIO;
            return -1;
        }
        return SystemBackend::GetAttributes(fd, settings);
    }

private:
    Fault m_fault;
    // Is not reset, so one object serves a single SetCommState.
    int m_sets = 0;
};

TEST_F(PortTest, SetCommStateFailsWhenTheDriverRefusesOrDropsTheSettings)
{
    using Fault = SettingsFaultBackend::Fault;
    // In the second row the driver reports no error at all; EINVAL comes from the comparison of
    // what was asked with what was read back. The other two rows pass the driver's error on.
    struct Case {
        const char* situation;
        Fault fault;
        int error;
    } const cases[] = {
        {"tcsetattr refused", Fault::RefuseSet, EPERM},
        {"speed did not take", Fault::DropSpeed, EINVAL},
        {"settings cannot be read back", Fault::RefuseReadBack, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        // 4800 differs from both the 9600 asked for and the 38400 of the faulty driver, so a
        // missing restore shows in either case. The settings are read again for the comparison, as
        // the terminal may adjust what it is given.
        termios preset = m_pty.Settings();
        cfsetspeed(&preset, B4800);
        ASSERT_TRUE(m_pty.SetSettings(preset));
        const termios before = m_pty.Settings();

        const HANDLE port = Open();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = 9600;
        dcb.fAbortOnError = 1;
        {
            SettingsFaultBackend faulty(c.fault);
            serial::ScopedBackend installed(faulty);
            EXPECT_FALSE(SetCommState(port, &dcb));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        }
        EXPECT_TRUE(SameLineSettings(m_pty.Settings(), before)) << "the old settings were not put back";
        // The call asked for abort-on-error as well. The flag must still be 0, or later reads and
        // writes would follow settings that were refused.
        DCB after{};
        ASSERT_TRUE(GetCommState(port, &after));
        EXPECT_EQ(after.fAbortOnError, 0u) << "a failed SetCommState changed the open's state";
        EXPECT_TRUE(CloseHandle(port));
    }
}

// Each wait is cut short by a signal until the wait asked for is nothing:
// only a loop that keeps its deadline from the start ever ends.
class InterruptingBackend : public serial::SystemBackend {
public:
    // Sleeps for at most 30 ms of the wait asked for and then reports a signal. A read with 200 ms
    // to go asks for about 200, 170, 140 and so on, and ends after some seven interruptions. A
    // wait of 0 goes to the real poll().
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override
    {
        m_timeoutsMs.push_back(timeoutMs);
        if (timeoutMs != 0 && m_interrupts < kMostInterrupts) {
            ++m_interrupts;
            std::this_thread::sleep_for(milliseconds(timeoutMs < 0 ? 30 : std::min(timeoutMs, 30)));
            errno = EINTR;
            return -1;
        }
        return SystemBackend::Poll(fds, count, timeoutMs);
    }
    // Bounds a loop that starts its wait afresh after a signal: after 100 interruptions, about 3
    // seconds, the real poll() takes over and the test fails instead of hanging.
    static constexpr int kMostInterrupts = 100;
    int m_interrupts = 0;
    std::vector<int> m_timeoutsMs;
};

TEST_F(PortTest, InterruptedWaitsKeepTheReadsDeadline)
{
    // The limit is 0 ms a byte plus 200 ms. The 50 ms between bytes do not come into play, because
    // no byte arrives.
    const HANDLE port = OpenConfigured(true, COMMTIMEOUTS{50, 0, 200, 0, 0});
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    InterruptingBackend interrupting;
    serial::ScopedBackend installed(interrupting);
    char bytes[4] = {};
    DWORD read = 99;
    const Clock::time_point began = Clock::now();
    // A time-out is a success with a count of 0, not a failure.
    EXPECT_TRUE(ReadFile(port, bytes, 4, &read, nullptr));
    EXPECT_GE(Ms(Clock::now() - began), 200.0);
    EXPECT_EQ(read, 0u);
    EXPECT_GT(interrupting.m_interrupts, 1);
    // The deadline ended the read, not the backend tiring of interrupting:
    // each wait asked for what was left of the same 200 ms.
    EXPECT_LT(interrupting.m_interrupts, InterruptingBackend::kMostInterrupts);
    // The bound above catches a loop that asks for the full 200 ms again and again; this one
    // catches a wait that exceeds the limit or grows.
    for (size_t i = 0; i < interrupting.m_timeoutsMs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(interrupting.m_timeoutsMs[i], 200);
        if (i > 0) {
            EXPECT_LE(interrupting.m_timeoutsMs[i], interrupting.m_timeoutsMs[i - 1]);
        }
    }
    EXPECT_TRUE(CloseHandle(port));
}

// A line that has gone: poll() reports it, or a read that poll() said
// would find something answers so.
class HangUpBackend : public CountingBackend {
public:
    // A revents of 0 leaves what poll() reported. The read result and its errno are handed out
    // without touching the device.
    HangUpBackend(short revents, ssize_t readResult, int readError)
        : m_revents(revents), m_readResult(readResult), m_readError(readError)
    {
    }
    int Poll(pollfd* fds, nfds_t count, int timeoutMs) override
    {
        const int ready = CountingBackend::Poll(fds, count, timeoutMs);
        // Replaces the events only when the real poll() found something. A wait that times out
        // stays one, and is counted as such by the base class.
        if (ready > 0 && m_revents != 0)
            fds[0].revents = m_revents;
        return ready;
    }
    ssize_t Read(int, void*, size_t) override
    {
        errno = m_readError;
        return m_readResult;
    }

private:
    short m_revents;
    ssize_t m_readResult;
    int m_readError;
};

TEST_F(PortTest, AReadThatFindsTheLineGoneFailsAtOnce)
{
    // In the first two rows a read would claim one byte, so the failure has to come from the poll
    // events. In the last three poll() is content and the read tells. A read of 0 bytes sets no
    // errno, yet it must become EIO.
    struct Case {
        const char* situation;
        short revents; // 0: as poll() reported them
        ssize_t readResult;
        int readError;
        int expected;
    } const cases[] = {
        {"poll reports a hang-up", POLLHUP, 1, 0, EIO},
        {"poll reports an error", POLLERR, 1, 0, EIO},
        {"read of 0 bytes after poll said readable", 0, 0, 0, EIO},
        {"read fails with EIO (device unplugged)", 0, -1, EIO, EIO},
        {"read fails with another error", 0, -1, ENXIO, ENXIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        const HANDLE port = OpenConfigured();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        // Gives the real poll() something to report; without waiting bytes the faked events would
        // not be used.
        ASSERT_TRUE(m_pty.Send(kProbe.data(), 4));
        HangUpBackend gone(c.revents, c.readResult, c.readError);
        serial::ScopedBackend installed(gone);
        char bytes[4] = {};
        DWORD read = 99;
        EXPECT_FALSE(ReadFile(port, bytes, 4, &read, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.expected));
        EXPECT_EQ(gone.WaitsRunOut(), 0) << "the read waited for its time-out";
        EXPECT_TRUE(CloseHandle(port));
    }
}

// A driver with line-error counters (a UART's frame, parity, overrun and
// break counts), which the test raises as the line would.
class LineErrorBackend : public CountingBackend {
public:
    // Returns whether the counters can be read and puts their sum in *count.
    bool LineErrorCount(int, std::uint64_t* count) override
    {
        *count = m_errors.load();
        return m_readable.load();
    }
    // Starts above 0, so a port that compared with 0 instead of the count at its own start would
    // fail at once. Atomic, because a Timeline step may raise it while ReadFile is running.
    std::atomic<std::uint64_t> m_errors{5};
    std::atomic<bool> m_readable{true};
};

// When the error comes, relative to the call that must fail.
enum class ErrorTime { BeforeARead, DuringARead, BeforeAWrite };

struct LineErrorCase {
    const char* situation;
    ErrorTime when;
};

// GoogleTest calls this to show the parameter in its messages; without it the raw bytes of the
// struct would be printed.
void PrintTo(const LineErrorCase& c, std::ostream* out)
{
    *out << c.situation;
}

// Runs each test body once for every moment at which the error may come. The bodies differ in
// whether the port aborts on errors.
class LineErrorTest : public PortTest, public ::testing::WithParamInterface<LineErrorCase> {
protected:
    // The call the error must fail: a read or a write, with the error raised
    // as the row says. *count: the bytes it moved.
    BOOL CallWithError(HANDLE port, LineErrorBackend& driver, DWORD* count)
    {
        if (GetParam().when == ErrorTime::BeforeAWrite) {
            ++driver.m_errors;
            return WriteFile(port, kProbe.data(), 4, count, nullptr);
        }
        std::vector<Timeline::Step> steps;
        // The count has already risen when the read begins, and the bytes follow 20 ms later. They
        // are there for the port without abort-on-error, which must still receive all four.
        if (GetParam().when == ErrorTime::BeforeARead) {
            ++driver.m_errors;
            steps.push_back({milliseconds(20), [this] { m_pty.Send(kProbe.data(), 4); }});
        } else {
            // The error and a byte with it; the byte wakes the read.
            steps.push_back({milliseconds(20), [this, &driver] {
                                 // Raised before the bytes are sent, so a read that wakes on them
                                 // is sure to find the new count.
                                 ++driver.m_errors;
                                 m_pty.Send(kProbe.data(), 4);
                             }});
        }
        Timeline line(std::move(steps));
        char bytes[4] = {};
        const BOOL result = ReadFile(port, bytes, 4, count, nullptr);
        // The steps refer to the driver and the fixture, so they must be over before the caller
        // goes on. It also means that the bytes are on the line by then, even if the read failed
        // early.
        line.Join();
        return result;
    }
};

TEST_P(LineErrorTest, WithAbortOnErrorTheCallAndAllLaterOnesFail)
{
    LineErrorBackend driver;
    // Installed before the open, so that the port takes its starting count, 5, from this driver.
    // The error then makes it 6, and the rise is what counts.
    serial::ScopedBackend installed(driver);
    const HANDLE port = OpenConfigured(/*abortOnError=*/true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    // Forgets the waits so far, so that the check below covers just the failing call.
    driver.Reset();
    DWORD moved = 99;
    EXPECT_FALSE(CallWithError(port, driver, &moved));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(driver.WaitsRunOut(), 0) << "the call waited for its time-out";

    // Nothing acknowledges the error: the rest of this open fails, at once
    // and without sending anything, even once the counters cannot be read.
    driver.m_readable = false;
    // Twice, to show that reporting the error does not clear it.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        DWORD written = 99;
        EXPECT_FALSE(WriteFile(port, kProbe.data(), 4, &written, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
        char bytes[4] = {};
        DWORD read = 99;
        // Clears the record just before the read, which must return without a single wait.
        driver.Reset();
        EXPECT_FALSE(ReadFile(port, bytes, 4, &read, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
        EXPECT_TRUE(driver.Waits().empty()) << "a call after the line error waited";
    }
    // The far end has received nothing, so none of the failed writes let bytes out before failing.
    EXPECT_EQ(m_pty.Receive(8, 50), "");
    EXPECT_TRUE(CloseHandle(port));
    driver.m_readable = true;

    // A new open starts clean, although the counters stay where they are.
    const HANDLE fresh = OpenConfigured(/*abortOnError=*/true);
    // The counter still stands at 6, which is now the starting count, so there is no rise to
    // report and the same write succeeds.
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(fresh, kProbe.data(), 4, &written, nullptr));
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(m_pty.Receive(4), kProbe);
    EXPECT_TRUE(CloseHandle(fresh));
}

// The count rises from 5 to 6 here too, but the call must move all its bytes. The second write
// shows that the error was not kept for later either.
TEST_P(LineErrorTest, WithoutAbortOnErrorNothingFails)
{
    LineErrorBackend driver;
    serial::ScopedBackend installed(driver);
    const HANDLE port = OpenConfigured(/*abortOnError=*/false);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DWORD moved = 0;
    EXPECT_TRUE(CallWithError(port, driver, &moved)) << GetLastError();
    EXPECT_EQ(moved, 4u);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(port, kProbe.data(), 4, &written, nullptr));
    EXPECT_EQ(written, 4u);
    EXPECT_TRUE(CloseHandle(port));
}

// The situation becomes part of the test name, where GoogleTest accepts letters, digits and
// underscores. The rows therefore use single words, unlike the phrases in the other tables.
INSTANTIATE_TEST_SUITE_P(Counters, LineErrorTest,
                         ::testing::Values(LineErrorCase{"BeforeARead", ErrorTime::BeforeARead},
                                           LineErrorCase{"DuringARead", ErrorTime::DuringARead},
                                           LineErrorCase{"BeforeAWrite", ErrorTime::BeforeAWrite}),
                         [](const ::testing::TestParamInfo<LineErrorCase>& info) { return info.param.situation; });

// Asks the real backend. A false answer means that the driver keeps no such counters, which is why
// the tests above supply their own.
TEST_F(PortTest, APseudoTerminalKeepsNoLineErrorCounters)
{
    serial::SystemBackend system;
    std::uint64_t count = 0;
    EXPECT_FALSE(system.LineErrorCount(m_pty.TerminalFd(), &count));
}

} // namespace
} // namespace porttest
