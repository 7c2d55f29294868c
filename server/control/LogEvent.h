// A line of the server's log as the protocol's log event, for a watcher
// that asked for the log (the control socket's and the web panel's).
#pragma once

#include "control/Protocol.h"
#include "server/app/Log.h"

namespace server {

control::Event LogEvent(const LoggedLine& line);

} // namespace server
