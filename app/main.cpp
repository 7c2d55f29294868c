#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/common/diagnostics.h"
#include "platform/common/standard_streams.h"
#include "platform/windowing/winapp.h"

namespace {

constexpr int kExitUsage = 64;

constexpr const char* kHelp =
    "usage: zorvane [--help | --version]\n"
    "\n"
    "Opens the window for the receive/transmit changeover unit: Auto Port\n"
    "looks for the unit on Com1 ... Com16, RX and TX switch it, State asks\n"
    "it for its state; F1 opens the user guide. While zorvaned runs, the\n"
    "commands go through it. The toolkit's own options (-platform, -style,\n"
    "...) are taken as it takes them.\n"
    "\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "ZORVANE_DIAGNOSTICS=1 in the environment shows troubleshooting texts on\n"
    "standard error. The ports are those of zorvane-ctl(1).\n";

// Whether the command line has one of these words. Every other argument
// is left alone, as the window has always done: it changes nothing.
bool Asks(int argc, char* argv[], std::string_view word, std::string_view otherWord = {})
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] && (std::string_view(argv[i]) == word || (!otherWord.empty() && argv[i] == otherWord)))
            return true;
    return false;
}

// The text on standard output, before any window or display is looked
// for; a usage error when it could not be written, as for zorvane-ctl.
int PrintText(const char* text)
{
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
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
    if (Asks(argc, argv, "--help", "-h"))
        return PrintText(kHelp);
    if (Asks(argc, argv, "--version"))
        return PrintText("zorvane " ZORVANE_VERSION "\n");
    // Troubleshooting texts on standard error, for ZORVANE_DIAGNOSTICS=1;
    // they change nothing the window does.
    EnableDiagnosticsFromEnvironment("zorvane");
    return AfxWinMain(argc, argv);
}
