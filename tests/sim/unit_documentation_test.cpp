// The manual page of zorvane-unit tells the same story as its help: the
// same options, the same limits and defaults.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"

namespace simtest {
namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string ReplacedAll(const std::string& text, std::string_view from, std::string_view to)
{
    std::string result;
    std::size_t done = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
        result.append(text, done, at - done).append(to);
        done = at + from.size();
    }
    return result.append(text, done);
}

// What a reader sees of a roff line: "\-" is "-", "\e" a backslash.
std::string Unescaped(std::string line)
{
    line = ReplacedAll(line, "\\-", "-");
    return ReplacedAll(line, "\\e", "\\");
}

// Every run of blanks and line ends as one blank.
std::string OneBlank(const std::string& text)
{
    std::string result;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            result += c;
        else if (!result.empty() && result.back() != ' ')
            result += ' ';
    }
    return result;
}

// The long options a line names: its words that begin with "--" and a
// letter, up to what is no letter or '-'.
std::set<std::string> OptionNames(const std::string& line)
{
    std::set<std::string> names;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (!word.starts_with("--") || word.size() < 3 || !std::islower(static_cast<unsigned char>(word[2])))
            continue;
        std::size_t end = 2;
        while (end < word.size() && (std::islower(static_cast<unsigned char>(word[end])) || word[end] == '-'))
            ++end;
        names.insert(word.substr(0, end));
    }
    return names;
}

std::string Help()
{
    const testsupport::ProgramResult result = testsupport::RunProgram(ZORVANE_UNIT_PROGRAM, {"--help"});
    EXPECT_EQ(result.exitCode, 0) << result.failure << result.err;
    return result.out;
}

// The options the help lists: its lines that begin with an option.
std::set<std::string> HelpOptions(const std::string& help)
{
    std::set<std::string> names;
    for (const std::string& line : Lines(help))
        if (line.starts_with("  --"))
            names.merge(OptionNames(line.substr(0, line.find("  ", 2))));
    return names;
}

// The options the manual page lists: the tags of its OPTIONS section.
std::set<std::string> ManualOptions(const std::string& manual)
{
    std::set<std::string> names;
    const std::vector<std::string> lines = Lines(manual);
    bool inOptions = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with(".SH"))
            inOptions = lines[i] == ".SH OPTIONS";
        else if (inOptions && lines[i] == ".TP" && i + 1 < lines.size())
            names.merge(OptionNames(Unescaped(lines[i + 1])));
    }
    return names;
}

// The manual page as running text: requests (".B", ".TP", ...) and their
// quotes dropped, blanks and line ends made one blank.
std::string ManualText(const std::string& manual)
{
    std::string text;
    for (std::string line : Lines(manual)) {
        if (line.starts_with('.')) {
            const std::size_t blank = line.find(' ');
            line = blank == std::string::npos ? "" : line.substr(blank + 1);
            std::erase(line, '"');
        }
        text += Unescaped(line) + " ";
    }
    return OneBlank(text);
}

TEST(UnitDocumentation, HelpAndManualPageListTheSameOptions)
{
    const std::set<std::string> help = HelpOptions(Help());
    const std::set<std::string> manual = ManualOptions(ReadFile(ZORVANE_TEST_UNIT_MAN_PAGE));
    // Not an empty match: the options every use needs are among them.
    for (const char* name : {"--ports-dir", "--port", "--help", "--version"})
        EXPECT_TRUE(help.contains(name)) << name;
    EXPECT_EQ(help, manual);
}

TEST(UnitDocumentation, LimitsAndDefaultsAreTheSameInBoth)
{
    const std::string help = OneBlank(Help());
    const std::string manual = ManualText(ReadFile(ZORVANE_TEST_UNIT_MAN_PAGE));
    for (const char* text : {"1 to 16", "default R", "(0 to 4)", "(0 to 60000)", "00 13 11 AA", "FA785200"}) {
        EXPECT_NE(help.find(text), std::string::npos) << "help: " << text;
        EXPECT_NE(manual.find(text), std::string::npos) << "manual page: " << text;
    }
}

} // namespace
} // namespace simtest
