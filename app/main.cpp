#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/common/diagnostics.h"
#include "platform/common/standard_streams.h"
#include "platform/windowing/winapp.h"

namespace {

constexpr int kExitUsage = 64;

// Whether the command line asks for the version. Every other argument is
// left alone, as the window has always done: it changes nothing.
bool AsksForVersion(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::string_view(argv[i]) == "--version")
            return true;
    return false;
}

// The version on standard output, before any window or display is looked
// for; a usage error when it could not be written, as for zorvane-ctl.
int PrintVersion()
{
    if (std::fputs("zorvane " ZORVANE_VERSION "\n", stdout) < 0 || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "zorvane: write error: %s\n", std::strerror(errno));
        return kExitUsage;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before anything is opened: a port must never become descriptor 0, 1
    // or 2 and receive the program's own messages.
    if (!MakeStandardDescriptorsSafe())
        return 1;
    if (AsksForVersion(argc, argv))
        return PrintVersion();
    // Troubleshooting texts on standard error, for ZORVANE_DIAGNOSTICS=1;
    // they change nothing the window does.
    EnableDiagnosticsFromEnvironment("zorvane");
    return AfxWinMain(argc, argv);
}
