// The wait of a read or write for the line: poll() on the monotonic clock
// until a deadline, ended early by a hang-up, by a line error while
// abort-on-error is set, or by the interrupt descriptor (serial.h).
#pragma once

#include <chrono>
#include <optional>

#include "platform/serial/port_table.h"
#include "platform/serial/serial_backend.h"

namespace serial {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>; // none: no limit

// The nearer of two deadlines.
Deadline Earlier(Deadline a, Deadline b);

enum class Wake {
    Ready,   // the line can take or give bytes
    Nothing, // the wait ended without that: the deadline came
    Failed,  // hang-up, poll error, line error or interrupt
};

struct WaitResult {
    Wake wake;
    int error; // the errno value the call fails with when Failed, else 0
};

// One wait for events on the record's descriptor, until the deadline. A
// signal does not end it: the wait goes on for what is left of the same
// deadline. A line error found here is latched in the record (lineErrorLatched).
WaitResult WaitForLine(Backend& backend, PortRecord& record, short events, Deadline deadline);

// True when abort-on-error is set and the line-error counters moved since
// it was set. Without counters no line error can be seen.
bool LineErrorSince(Backend& backend, const PortRecord& record);

} // namespace serial
