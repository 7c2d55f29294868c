/*
 * Turns one logged line into a protocol event stamped with the line's own time, cut to whole
 * milliseconds, not the time of sending.
 */
#include "server/control/LogEvent.h"

#include <chrono>

namespace server {

control::Event LogEvent(const LoggedLine& line)
{
    control::Event event;
    event.kind = control::EventKind::Log;
    event.time = control::UtcText(
        std::chrono::duration_cast<std::chrono::milliseconds>(line.at.time_since_epoch()).count());
    event.level = LogLevelText(line.kind);
    event.line = line.text;
    return event;
}

} // namespace server
