// The end of a write: its bytes count as sent once they have left the
// port, not when the driver has queued them (with the CTS/RTS handshake on
// and CTS low they never go).
#pragma once

#include "platform/serial/line_wait.h"
#include "platform/serial/port_table.h"
#include "platform/serial/serial_backend.h"

namespace serial {

// Waits, after all sent bytes were queued, until the output queue is empty
// or a reply begins to arrive (which only a frame that left can bring; the
// reply stays unread), up to the deadline. 0 when the bytes have left;
// otherwise the error the write fails with (ETIMEDOUT at the deadline),
// after AbandonWrite. *written is the count that left, either way.
int AwaitDrained(Backend& backend, PortRecord& record, DWORD sent, DWORD* written, Deadline deadline);

// Ends a write whose bytes did not all leave: what is still queued is
// discarded, so that a frame that could not go when it was due never goes
// later (nor holds up the close). *written: the bytes that left. Returns
// error, for the caller to fail with.
int AbandonWrite(Backend& backend, const PortRecord& record, DWORD sent, DWORD* written, int error);

} // namespace serial
