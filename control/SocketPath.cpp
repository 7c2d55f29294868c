/*
 * Derives the default socket location from the environment anew at each call, caching nothing.
 */
#include "control/SocketPath.h"

#include <cstdlib>

namespace control {

std::string DefaultSocketDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return "";
    return std::string(runtime) + "/zorvane";
}

std::string DefaultSocketPath()
{
    const std::string directory = DefaultSocketDirectory();
    // Without the empty check the result would be /zorvaned.socket, a path in the root directory.
    return directory.empty() ? "" : directory + "/zorvaned.socket";
}

} // namespace control
