/*
 * Waits with poll() for one port and sorts what ended the wait into ready, nothing or failed.
 * Callers join their limits with Earlier, and WaitForLine works out the poll timeout afresh each
 * round. The interrupt descriptor is one value for the whole process, read once a wait, so a
 * change takes effect from the next wait.
 */
#include "platform/serial/line_wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/serial/system_call.h"

namespace serial {
namespace {

std::atomic<int> g_interruptFd{-1};

// Milliseconds for poll() until the deadline, rounded up so that a wait
// never ends before it; -1 (no limit) without a deadline.
int PollTimeoutMs(Deadline deadline)
{
    if (!deadline)
        return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // With 0.3 ms left this gives 1; truncation would give 0 and make poll return at once.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

void SetInterruptDescriptor(int fd)
{
    g_interruptFd.store(fd, std::memory_order_relaxed);
}

int InterruptDescriptor()
{
    return g_interruptFd.load(std::memory_order_relaxed);
}

Deadline Earlier(Deadline a, Deadline b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

bool LineErrorSince(Backend& backend, const PortRecord& record)
{
    if (!record.abortOnError || !record.countersKnown)
        return false;
    std::uint64_t count = 0;
    if (!backend.LineErrorCount(record.fd, &count))
        return false;
    // Compared for difference, not for growth, so a counter that wrapped still shows.
    return count != record.lineErrorBaseline;
}

WaitResult WaitForLine(Backend& backend, PortRecord& record, short events, Deadline deadline)
{
    pollfd waits[2] = {{record.fd, events, 0}, {g_interruptFd.load(std::memory_order_relaxed), POLLIN, 0}};
    pollfd& wait = waits[0];
    const nfds_t count = waits[1].fd >= 0 ? 2 : 1;
    int ready = 0;
    do {
        errno = 0;
        waits[0].revents = waits[1].revents = 0;
        ready = backend.Poll(waits, count, PollTimeoutMs(deadline));
        // A signal that writes to the interrupt descriptor shows in the
        // next poll, which then returns at once.
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return {Wake::Failed, LastErrno()};
    // The interrupt comes before line errors and data. Nothing is read from the descriptor here,
    // so it ends later waits too while it stays readable.
    if (count == 2 && waits[1].revents != 0)
        return {Wake::Failed, EINTR};
    // Checked before the timeout result, so an error is reported even when no event came.
    if (LineErrorSince(backend, record)) {
        record.lineErrorLatched = true;
        return {Wake::Failed, EIO};
    }
    if (ready == 0)
        return {Wake::Nothing, 0};
    if (wait.revents & (POLLHUP | POLLERR | POLLNVAL))
        return {Wake::Failed, EIO};
    return {(wait.revents & events) ? Wake::Ready : Wake::Nothing, 0};
}

} // namespace serial
