// Output a script reads, written so that a failure is seen.
#pragma once

#include <string>

// Flushes stdio's standard output, then writes all of text to descriptor 1,
// retrying partial and interrupted writes. Returns 0 when all of it went
// out, else the errno of the step that failed (EIO for a write that took
// nothing); what went out before the failure stays written.
int WriteStandardOutput(const std::string& text);
