// Where zorvaned's control socket is found.
#pragma once

#include <string>

namespace control {

// $XDG_RUNTIME_DIR/zorvane/zorvaned.socket; empty when XDG_RUNTIME_DIR is
// unset or not an absolute path (there is then no default socket).
std::string DefaultSocketPath();

// $XDG_RUNTIME_DIR/zorvane: the socket's directory, mode 0700.
std::string DefaultSocketDirectory();

} // namespace control
