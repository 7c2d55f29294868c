// The rigctld commands that station software sends, each listed once: its
// short letter, its long name, whether it is a set, how many arguments it
// takes, how many values a get answers and their labels in the extended
// answer, and who answers it: the front end (q), the sequencer (PTT) or
// the transceiver, with the virtual transceiver's handler. Reading a
// request, routing it (StationRouter), answering it without an upstream
// (VirtualRig), writing its answer and knowing where an upstream answer
// ends are all driven from this one table (Rigctl.cpp): a command is one
// row, and the handler it names.
//
// The labels and layouts are those of Hamlib's rigctld 4.5.4, which the
// tests compare against byte for byte.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/rigctl/Rigctl.h"

namespace server {
class VirtualRig;
}

namespace server::rigctl {

// How a command's answer is laid out beyond the common form (a get's values
// one a line, a set's "RPRT n"; extended: the command's record, labelled
// values, "RPRT n").
enum class Layout {
    Common,
    Block,    // \dump_state: any number of lines, the last one "done"
    CheckVfo, // \chk_vfo: its extended answer is the one labelled line, without record or RPRT
    Quit,     // q, Q: "RPRT n" in either form, then the connection ends
    // \get_lock_mode: rigctld follows the value with "RPRT 0" in the
    // normal form too, and Hamlib's client reads both lines.
    ValueThenRprt,
};

// Who answers a command.
enum class Route {
    Session, // the front end: q, Q answer RPRT 0 and end the connection
    Ptt,     // the sequencer: a set keys or unkeys, a get tells the PTT state
    Rig,     // the transceiver: the virtual one's handler, or the upstream rigctld unchanged
    OwnRig,  // the virtual transceiver's handler, also with an upstream
};

// The virtual transceiver's answer to a command, from its arguments.
using RigHandler = Answer (VirtualRig::*)(const std::vector<std::string>& args);

inline constexpr int kMaxValues = 5;

struct Command {
    char letter = 0;            // the short form ('f'); 0 when there is none
    std::string_view name;      // the long name without backslash ("get_freq")
    bool isSet = false;         // answers RPRT rather than values
    int arguments = 0;          // exactly this many arguments follow the command
    int values = 0;             // a get's values (Block: at least one line)
    std::array<std::string_view, kMaxValues> labels{}; // extended labels; empty: the value goes bare
    // rigctld ends each value with a line end whatever the separator
    // (get_powerstat, get_func, get_parm and the \dump_state block).
    bool valuesEndLines = false;
    Layout layout = Layout::Common;
    Route route = Route::Rig;
    // Route Rig and OwnRig: the virtual transceiver's handler; null where
    // only an upstream answers (the virtual one answers RPRT -11).
    RigHandler rig = nullptr;
};

// Every command of the table, in its order.
std::span<const Command> Commands();

// The command a request's first word names: a short letter ("f") or a long
// name after a backslash ("\get_freq"); null when the word names none. Quit
// has only its letters: rigctld knows no "\quit".
const Command* FindCommand(std::string_view word);

// The command of this long name ("get_freq", "quit"); null when none.
const Command* CommandNamed(std::string_view name);

// Whether a known request carries the number of arguments its command
// takes (quit takes whatever follows: the connection ends anyway). False
// for an unknown request.
bool ArgumentsFit(const Request& request);

} // namespace server::rigctl
