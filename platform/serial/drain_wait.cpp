#include "platform/serial/drain_wait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/serial/system_call.h"

namespace serial {
namespace {

// How long the bytes still queued take to leave at the line's speed, at
// least a millisecond: the step between two looks at the output queue,
// since no poll event says that it has drained.
std::chrono::milliseconds DrainStep(int queued, DWORD bitsPerSecond)
{
    constexpr std::uint64_t kBitsPerByte = 10; // start, 8 data, stop
    constexpr DWORD kSlowestCommonSpeed = 9600;
    const std::uint64_t speed = bitsPerSecond != 0 ? bitsPerSecond : kSlowestCommonSpeed;
    const std::uint64_t ms = (static_cast<std::uint64_t>(queued) * kBitsPerByte * 1000 + speed - 1) / speed;
    return std::chrono::milliseconds(std::max<std::uint64_t>(ms, 1));
}

} // namespace

int AbandonWrite(Backend& backend, const PortRecord& record, DWORD sent, DWORD* written, int error)
{
    int queued = 0;
    if (backend.OutputQueued(record.fd, &queued) != 0 || queued < 0)
        queued = 0;
    *written = sent - std::min<DWORD>(sent, static_cast<DWORD>(queued));
    RetryOnInterrupt([&] { return backend.Flush(record.fd, TCOFLUSH); });
    return error;
}

int AwaitDrained(Backend& backend, PortRecord& record, DWORD sent, DWORD* written, Deadline deadline)
{
    for (;;) {
        int queued = 0;
        if (RetryOnInterrupt([&] { return backend.OutputQueued(record.fd, &queued); }) != 0)
            return AbandonWrite(backend, record, sent, written, LastErrno());
        if (queued <= 0) {
            *written = sent;
            return 0;
        }
        *written = sent - std::min<DWORD>(sent, static_cast<DWORD>(queued));
        if (deadline && Clock::now() >= *deadline)
            return AbandonWrite(backend, record, sent, written, ETIMEDOUT);
        const Clock::time_point stepEnd = Clock::now() + DrainStep(queued, record.bitsPerSecond);
        const WaitResult waited = WaitForLine(backend, record, POLLIN, Earlier(stepEnd, deadline));
        if (waited.wake == Wake::Failed)
            return AbandonWrite(backend, record, sent, written, waited.error);
        if (waited.wake == Wake::Ready) {
            *written = sent;
            return 0;
        }
    }
}

} // namespace serial
