#include "platform/common/diagnostics.h"
#include "platform/common/standard_streams.h"
#include "platform/windowing/winapp.h"

int main(int argc, char* argv[])
{
    // Before anything is opened: a port must never become descriptor 0, 1
    // or 2 and receive the program's own messages.
    if (!MakeStandardDescriptorsSafe())
        return 1;
    // Troubleshooting texts on standard error, for ZORVANE_DIAGNOSTICS=1;
    // they change nothing the window does.
    EnableDiagnosticsFromEnvironment();
    return AfxWinMain(argc, argv);
}
