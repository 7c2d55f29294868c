/*
 * Turns a manual page's source into plain running text and into sets of option names. Both paths
 * split the source with Lines and remove roff escapes before looking at words. ManualOptions then
 * hands the tags it finds to OptionNames, which also accepts a plain help line, so both sides are
 * cut by the same rule.
 */
#include "tests/support/manual_page.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>

namespace testsupport {

namespace {

std::string ReplacedAll(std::string text, std::string_view from, std::string_view to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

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

std::string OneBlank(const std::string& text)
{
    // Leading blanks vanish but a trailing run leaves one blank: "  a \n b " becomes "a b ".
    std::string result;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            result += c;
        else if (!result.empty() && result.back() != ' ')
            result += ' ';
    }
    return result;
}

std::string RoffUnescaped(std::string line)
{
    for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"})
        line = ReplacedAll(line, font, "");
    line = ReplacedAll(line, "\\-", "-");
    line = ReplacedAll(line, "\\(en", "-");
    // This comes last, so that the backslash it yields cannot start another escape: "\efB" ends as
    // the text "\fB".
    return ReplacedAll(line, "\\e", "\\");
}

std::string ManualRunningText(const std::string& source)
{
    std::string text;
    for (std::string line : Lines(source)) {
        if (line.starts_with('.')) {
            // ".B --port" keeps "--port"; a request without arguments, such as ".TP", leaves
            // nothing.
            const std::size_t blank = line.find(' ');
            line = blank == std::string::npos ? "" : line.substr(blank + 1);
            std::erase(line, '"');
        }
        text += RoffUnescaped(line) + " ";
    }
    return OneBlank(text);
}

std::set<std::string> OptionNames(const std::string& heading)
{
    std::set<std::string> names;
    std::istringstream words(ReplacedAll(heading, ",", " "));
    for (std::string word; words >> word;) {
        const std::size_t dashes = word.starts_with("--") ? 2 : word.starts_with('-') ? 1 : 0;
        // Skips plain words, a bare "-" or "--", and names that do not start with a lower-case
        // letter.
        if (dashes == 0 || word.size() == dashes || !std::islower(static_cast<unsigned char>(word[dashes])))
            continue;
        std::size_t end = dashes;
        // "--port=ComN" stops at the equals sign and gives "--port".
        while (end < word.size() && (std::islower(static_cast<unsigned char>(word[end])) || word[end] == '-'))
            ++end;
        names.insert(word.substr(0, end));
    }
    return names;
}

std::set<std::string> ManualOptions(const std::string& source)
{
    std::set<std::string> names;
    const std::vector<std::string> lines = Lines(source);
    bool inOptions = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Any other section heading ends the options section. A tag is the line right after ".TP",
        // so a ".TP" on the last line has none.
        if (lines[i].starts_with(".SH"))
            inOptions = lines[i] == ".SH OPTIONS";
        else if (inOptions && lines[i] == ".TP" && i + 1 < lines.size())
            names.merge(OptionNames(RoffUnescaped(lines[i + 1])));
    }
    return names;
}

} // namespace testsupport
