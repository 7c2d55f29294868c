// A manual page's source read as its reader sees it, for the tests that
// hold a program's --help and its page against each other.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace testsupport {

std::string ReadFile(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

// Every run of blanks and line ends as one blank.
std::string OneBlank(const std::string& text);

// Roff's escapes as a reader sees them: "\-" and "\(en" are "-", "\e" a
// backslash, font changes are dropped.
std::string RoffUnescaped(std::string line);

// The page as running text: requests (".B", ".TP", ...) and their quotes
// dropped, blanks and line ends made one blank.
std::string ManualRunningText(const std::string& source);

// The options a heading or a help line names ("-v, --verbose", "--port
// ComN"): its words that begin with '-' and a letter, up to what is no
// letter or '-'.
std::set<std::string> OptionNames(const std::string& heading);

// The options the page lists: the tags of its OPTIONS section.
std::set<std::string> ManualOptions(const std::string& source);

} // namespace testsupport
