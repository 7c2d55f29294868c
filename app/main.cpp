#include "platform/diagnostics.h"
#include "platform/winapp.h"

int main(int argc, char* argv[])
{
    // Troubleshooting texts on standard error, for ZORVANE_DIAGNOSTICS=1;
    // they change nothing the window does.
    EnableDiagnosticsFromEnvironment();
    return AfxWinMain(argc, argv);
}
