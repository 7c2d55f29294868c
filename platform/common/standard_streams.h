// Standard descriptors that are safe to write to.
//
// A program started with descriptor 0, 1 or 2 closed would hand that
// number to the next file it opens: a serial port opened as descriptor 2
// would receive the program's own messages. Call this first in main.
#pragma once

// Opens /dev/null on each of 0, 1 and 2 that is closed: standard input and
// standard error for reading and writing as usual, standard output for
// reading only, so that the program's output still fails to be written as
// it would on the closed descriptor and the program can say so. Leaves
// open descriptors alone. Returns false when /dev/null cannot be opened
// (then the program should end).
bool MakeStandardDescriptorsSafe();
