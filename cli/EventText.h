// The station's events in words, one line each, as `zorvane-ctl watch`
// prints them for a person (--json passes the server's objects on).
#pragma once

#include <string>

#include "control/Protocol.h"

namespace ctl {

// "2027-01-01T19:20:03.123Z TX on Com3; keyed by 127.0.0.1:50312 (rigctl)
// since 2027-01-01T19:20:01.000Z; transceiver PTT TX at 14074000 Hz; TX
// time-out in 298 s", without a newline. Every text from the server goes
// through Printable, so that it can neither move the terminal nor forge a
// line.
std::string EventText(const control::Event& event);

// The station in words, as in a state event's line after its time.
std::string StationText(const control::Station& station);

} // namespace ctl
