// Text from outside (arguments, file names, link targets) made safe to show
// on a terminal or in a listing of one entry a line.
#pragma once

#include <string>
#include <string_view>

// The text with every byte that does not print escaped: control bytes
// (newline, escape, ...) and DEL as \n, \t, \r, \e or \xHH, a backslash as
// \\, and bytes that are no well-formed UTF-8, or encode a C1 control or
// a character that changes how the text around it is shown (Unicode's
// format characters such as U+202E RIGHT-TO-LEFT OVERRIDE, and the line
// and paragraph separators), as \xHH each. Printable ASCII and the rest of
// well-formed UTF-8 pass unchanged.
std::string Printable(std::string_view text);
