// Whether a terminal device is ours to use as a port, by its device number
// (port_map.h decides from that and the controlling terminal).
#pragma once

#include <sys/types.h>

#include "platform/serial/serial_backend.h"

namespace serial {

// Why the device is a terminal this program does not own (the text of the
// open's failure report); null when it may be a port. The system backend's
// controlling terminal is read once and kept; a match on the kept one is
// checked against a fresh reading before it refuses anything. A test's
// backend is asked every time.
const char* NotOurTerminalReason(Backend& backend, dev_t device);

} // namespace serial
