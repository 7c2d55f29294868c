// The command line of zorvane-ctl, taken apart.
//
//   zorvane-ctl [-v|--verbose] ports|scan [--direct | --control PATH]
//   zorvane-ctl [-v|--verbose] rx|tx|state [--port ComN] [--direct | --control PATH]
//   zorvane-ctl [-v|--verbose] rx --force [--yes] [--control PATH]
//   zorvane-ctl [-v|--verbose] watch [--json] [--control PATH]
//   zorvane-ctl map ComN DEVICE | unmap ComN | udev-rule ComN
//   zorvane-ctl --help | --version
//
// Options may stand before or after the command. --help and --version win
// over everything else on the line, so "zorvane-ctl frob --help" still helps.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ctl {

enum class Command { None, Ports, Scan, Rx, Tx, State, Watch, Map, Unmap, UdevRule, Help, Version };

struct CtlArguments {
    Command command = Command::None;
    std::optional<int> port; // from --port, or the ComN of map, unmap and udev-rule: 1..16
    std::string device;      // the DEVICE of map
    bool verbose = false;
    bool direct = false;                // --direct: the port itself, even while zorvaned runs
    std::optional<std::string> control; // --control: zorvaned's socket, in place of the default
    bool force = false;                 // rx --force: the forced RX through zorvaned
    bool yes = false;                   // --yes: the forced RX confirmed without a prompt
    bool json = false;                  // watch --json: the server's objects as they come
    std::string error;       // what is wrong with the line; empty when nothing is
};

// The arguments without the program name. A line with a usage error comes
// back with error set; command and port then mean nothing.
CtlArguments ParseArguments(const std::vector<std::string>& arguments);

} // namespace ctl
