// The command line of zorvane-ctl, taken apart.
//
//   zorvane-ctl [-v|--verbose] ports
//   zorvane-ctl [-v|--verbose] scan
//   zorvane-ctl [-v|--verbose] rx|tx|state [--port ComN]
//   zorvane-ctl --help | --version
//
// Options may stand before or after the command. --help and --version win
// over everything else on the line, so "zorvane-ctl frob --help" still helps.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ctl {

enum class Command { None, Ports, Scan, Rx, Tx, State, Help, Version };

struct CtlArguments {
    Command command = Command::None;
    std::optional<int> port; // from --port: 1..16
    bool verbose = false;
    std::string error;       // what is wrong with the line; empty when nothing is
};

// The arguments without the program name. A line with a usage error comes
// back with error set; command and port then mean nothing.
CtlArguments ParseArguments(const std::vector<std::string>& arguments);

} // namespace ctl
