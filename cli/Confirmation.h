// The operator's confirmation, asked on the controlling terminal.
#pragma once

#include <string>

namespace ctl {

enum class Confirmation {
    Confirmed,   // the answer was "y" or "yes" (any letter case)
    Declined,    // any other answer, or the end of input
    NoTerminal,  // the program has no controlling terminal to ask on
    Interrupted, // the interrupt descriptor became readable first
};

// Writes the prompt to the controlling terminal (/dev/tty, so that input
// piped to the program cannot answer for the operator) and reads one line
// of answer. The wait ends early once interruptFd (-1: none) is readable.
Confirmation AskOnTerminal(const std::string& prompt, int interruptFd);

} // namespace ctl
