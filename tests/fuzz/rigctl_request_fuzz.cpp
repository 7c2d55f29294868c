// A rigctld request line and an answer to it, as any bytes at all, through
// ParseRequest, FormatAnswer, ShapeOf and AnswerEnd.
//
// Input: the request line up to the first "\n" (all of it when there is
// none); after it the answer: byte 0 its code (even: 0; odd: minus half of
// it), byte 1 bit 0 whether the rest is raw upstream bytes; otherwise the
// rest is the values, separated by NUL bytes, each "label<TAB>text" or
// just the text.
//
// Besides crashes and the sanitizers' findings, each run checks what the
// headers promise: the same line parses the same way twice and keeps its
// text; a known request names a command of the table; words carry no blank;
// an answer is never empty and always ends its line; a raw answer comes
// through as it was; our own answer is read by AnswerEnd to exactly its
// end (unless a value itself looks like an answer's end); and AnswerEnd
// on any bytes ends only after a line end inside them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/rigctl/Rigctl.h"
#include "server/rigctl/RigctlAnswerEnd.h"
#include "server/rigctl/RigctlCommands.h"
#include "tests/fuzz/scripted_line.h"

namespace {

using namespace server::rigctl;

bool Same(const Request& one, const Request& other)
{
    return one.line == other.line && one.separator == other.separator && one.name == other.name &&
           one.known == other.known && one.isSet == other.isSet && one.args == other.args;
}

bool HasBlank(std::string_view word)
{
    return word.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

Answer AnswerFrom(std::string_view bytes)
{
    Answer answer;
    if (bytes.size() < 2)
        return answer;
    const auto code = static_cast<std::uint8_t>(bytes[0]);
    answer.rprt = (code & 1) ? -(code >> 1) : 0;
    const bool raw = (static_cast<std::uint8_t>(bytes[1]) & 1) != 0;
    bytes.remove_prefix(2);
    if (raw) {
        answer.raw = std::string(bytes);
        return answer;
    }
    while (!bytes.empty()) {
        const std::size_t end = std::min(bytes.find('\0'), bytes.size());
        const std::string_view item = bytes.substr(0, end);
        const std::size_t tab = item.find('\t');
        if (tab == std::string_view::npos)
            answer.values.push_back({"", std::string(item)});
        else
            answer.values.push_back({std::string(item.substr(0, tab)), std::string(item.substr(tab + 1))});
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    return answer;
}

// A value that reads like the end of an answer ends the reading early;
// those are the station's to avoid, not the writer's.
bool LooksLikeAnEnd(const Answer& answer)
{
    for (const Value& value : answer.values)
        for (const std::string* text : {&value.label, &value.text})
            if (text->find("RPRT") != std::string::npos || text->find("done") != std::string::npos)
                return true;
    return false;
}

void CheckAnswerEndOn(const Request& request, std::string_view bytes)
{
    const std::optional<std::size_t> end = AnswerEnd(request, bytes);
    if (end)
        fuzz::Check(*end > 0 && *end <= bytes.size() && bytes[*end - 1] == '\n',
                    "AnswerEnd ended at " + std::to_string(*end) + " of " + std::to_string(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::KeepErrorOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, lineEnd);
    const std::string_view rest = input.substr(std::min(lineEnd + 1, input.size()));

    const Request request = ParseRequest(line);
    fuzz::Check(Same(request, ParseRequest(line)), "the same line parsed two ways");
    std::string_view kept = line;
    if (!kept.empty() && kept.back() == '\r')
        kept.remove_suffix(1);
    fuzz::Check(request.line == kept, "the request's line is not the line less its \\r");
    const char separator = request.separator;
    fuzz::Check(separator == 0 || separator == '+' || separator == ';' || separator == '|' || separator == ',',
                std::string("separator ") + separator);
    if (request.known) {
        const Command* command = CommandNamed(request.name);
        fuzz::Check(command != nullptr, "known, but no command named " + request.name);
        fuzz::Check(command->isSet == request.isSet, request.name + " set or get the wrong way round");
    } else {
        fuzz::Check(!request.isSet, "an unknown request counted as a set");
    }
    fuzz::Check(!HasBlank(request.name), "a blank in the name " + request.name);
    for (const std::string& arg : request.args)
        fuzz::Check(!arg.empty() && !HasBlank(arg), "an empty argument or one with a blank: '" + arg + "'");

    const AnswerShape shape = ShapeOf(request);
    fuzz::Check(shape.kind != AnswerShape::Kind::Lines || shape.lines >= 1,
                "a shape of " + std::to_string(shape.lines) + " lines");

    const Answer answer = AnswerFrom(rest);
    const std::string written = FormatAnswer(request, answer);
    fuzz::Check(!written.empty() && written.back() == '\n', "an answer that does not end its line: " + written);
    if (answer.raw && !answer.raw->empty()) {
        fuzz::Check(written.starts_with(*answer.raw), "raw bytes changed on the way");
    } else if (!LooksLikeAnEnd(answer)) {
        const std::optional<std::size_t> end = AnswerEnd(request, written);
        fuzz::Check(end && *end == written.size(),
                    "our answer to '" + request.line + "' is not read to its end by its shape: " + written);
    }
    CheckAnswerEndOn(request, written);
    CheckAnswerEndOn(request, rest);
    return 0;
}
