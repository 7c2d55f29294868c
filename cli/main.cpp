#include <string>
#include <vector>

#include "cli/CtlProgram.h"
#include "platform/serial/signal_stop.h"
#include "platform/common/standard_streams.h"

int main(int argc, char* argv[])
{
    // Before anything is opened: the port must never become descriptor 0,
    // 1 or 2. Without /dev/null nothing can be said safely, not even why.
    if (!MakeStandardDescriptorsSafe())
        return ctl::kExitUnavailable;

    int code = 0;
    {
        serial::SignalStop stop;
        code = ctl::RunCtl(std::vector<std::string>(argv + 1, argv + argc));
    }
    if (const int signal = serial::CaughtSignal(); signal != 0 && !ctl::SignalWasTheEnd()) {
        serial::EndBySignal(signal);
        return 128 + signal;
    }
    return code;
}
