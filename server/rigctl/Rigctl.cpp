#include "server/rigctl/Rigctl.h"

#include <algorithm>

#include "server/app/Text.h"
#include "server/rigctl/RigctlCommands.h"

// Where we differ from rigctld 4.5.4 on purpose:
// - rigctld reads its input a character at a time, not by lines. A command
//   it does not know prints nothing (the client waits for its whole
//   time-out), and a missing argument makes it take the next line as that
//   argument; extra words after a command run as commands of their own. We
//   answer an unknown command RPRT -11 and a wrong number of arguments
//   RPRT -1 at once (the front end, RigctlCommands' ArgumentsFit), and run
//   nothing else from that line.
// - After \chk_vfo in the extended form rigctld keeps the extended form for
//   the next request, even a plain one (and after "q" with a separator, for
//   the next connection); a non-newline separator adds an empty line after
//   its "ChkVFO: 0". Every request here is answered in its own form.
// - Any byte is taken in a value or an argument, except that a line end
//   inside a value is written as a blank: it would cut the answer short.

namespace server::rigctl {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsSeparator(char c)
{
    return c == '+' || c == ';' || c == '|' || c == ',';
}

std::string_view SkipBlanks(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    return text.substr(at);
}

std::vector<std::string> Words(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsBlank(text[at]))
            ++at;
        const std::size_t start = at;
        while (at < text.size() && !IsBlank(text[at]))
            ++at;
        if (at > start)
            words.emplace_back(text.substr(start, at - start));
    }
    return words;
}

// A text as one line of the answer.
std::string OneLine(std::string_view text)
{
    std::string line(text);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return line;
}

std::string RprtLine(int code)
{
    return "RPRT " + std::to_string(code) + "\n";
}

// Whether the answer carries the values the command's answer needs.
bool ValuesFit(const Command& command, const Answer& answer)
{
    if (command.layout == Layout::Block)
        return answer.block != nullptr || !answer.values.empty();
    return answer.values.size() == static_cast<std::size_t>(command.values);
}

bool IsDone(const std::string& text)
{
    return text == "done";
}

// A get's values in the normal form: one a line.
std::string NormalValues(const Command& command, const Answer& answer)
{
    if (answer.block)
        return *answer.block;
    std::string out;
    for (const Value& value : answer.values)
        out += OneLine(value.text) + "\n";
    if (command.layout == Layout::Block && !IsDone(answer.values.back().text))
        out += "done\n"; // a block without it keeps the client waiting for its time-out
    if (command.layout == Layout::ValueThenRprt)
        out += RprtLine(rprt::kOk);
    return out;
}

std::string LabelOf(const Command& command, const Answer& answer, std::size_t index)
{
    if (!answer.values[index].label.empty())
        return OneLine(answer.values[index].label);
    if (index < command.labels.size())
        return std::string(command.labels[index]);
    return {};
}

// A get's values in the extended form: "Label: value" (or the bare value
// where rigctld gives it no label), each ended by the separator.
std::string ExtendedValues(const Command& command, const Answer& answer, char separator)
{
    if (answer.block)
        return *answer.block; // its lines end with a line end whatever the separator
    std::string out;
    const char end = command.valuesEndLines ? '\n' : separator;
    for (std::size_t i = 0; i < answer.values.size(); ++i) {
        const std::string label = command.layout == Layout::Block ? std::string() : LabelOf(command, answer, i);
        if (!label.empty())
            out += label + ": ";
        out += OneLine(answer.values[i].text);
        out += end;
    }
    if (command.layout == Layout::Block && !IsDone(answer.values.back().text))
        out += "done\n";
    return out;
}

// The extended answer's first record: the command's name and the
// request's arguments, as the client sent them.
std::string Record(const Command& command, const Request& request, char separator)
{
    std::string out(command.name);
    out += ':';
    for (const std::string& arg : request.args)
        out += " " + OneLine(arg);
    out += separator;
    return out;
}

std::string Normal(const Command& command, const Answer& answer)
{
    if (answer.rprt != rprt::kOk || command.isSet)
        return RprtLine(answer.rprt);
    if (!ValuesFit(command, answer))
        return RprtLine(rprt::kProtocol);
    return NormalValues(command, answer);
}

std::string Extended(const Command& command, const Request& request, const Answer& answer)
{
    const char separator = request.separator == '+' ? '\n' : request.separator;
    if (command.layout == Layout::CheckVfo) {
        if (answer.rprt != rprt::kOk)
            return RprtLine(answer.rprt);
        if (!ValuesFit(command, answer))
            return RprtLine(rprt::kProtocol);
        return LabelOf(command, answer, 0) + ": " + OneLine(answer.values[0].text) + "\n";
    }
    std::string out = Record(command, request, separator);
    if (answer.rprt != rprt::kOk || command.isSet)
        return out + RprtLine(answer.rprt);
    if (!ValuesFit(command, answer))
        return out + RprtLine(rprt::kProtocol);
    return out + ExtendedValues(command, answer, separator) + RprtLine(rprt::kOk);
}

} // namespace

std::optional<int> ReadRprt(std::string_view record)
{
    constexpr std::string_view kRprt = "RPRT ";
    if (!record.starts_with(kRprt))
        return std::nullopt;
    return ParseInteger<int>(record.substr(kRprt.size()));
}

Request ParseRequest(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    Request request;
    request.line = std::string(line);

    std::string_view rest = SkipBlanks(line);
    if (!rest.empty() && IsSeparator(rest.front())) {
        request.separator = rest.front();
        rest.remove_prefix(1);
    }
    std::vector<std::string> words = Words(rest);
    if (words.empty())
        return request;

    const std::string& word = words.front();
    if (const Command* command = FindCommand(word)) {
        request.known = true;
        request.name = std::string(command->name);
        request.isSet = command->isSet;
    } else {
        request.name = word.starts_with('\\') ? word.substr(1) : word;
    }
    request.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return request;
}

std::string FormatAnswer(const Request& request, const Answer& answer)
{
    if (answer.raw && !answer.raw->empty()) {
        // Read from upstream to its last line end; one cut short still ends
        // its line, so that the client's next answer starts on a line.
        std::string out = *answer.raw;
        if (out.back() != '\n')
            out += '\n';
        return out;
    }
    const Command* command = request.known ? CommandNamed(request.name) : nullptr;
    if (!command || command->layout == Layout::Quit)
        return RprtLine(answer.rprt);
    return request.separator == 0 ? Normal(*command, answer) : Extended(*command, request, answer);
}

// An extended answer with a separator other than '+' runs its records
// together on one line ("get_ptt:;PTT: 0;RPRT 0"), except where rigctld ends
// values with a line end: read it to its end with the separator counted as
// a line end, up to the record that begins "RPRT ".
AnswerShape ShapeOf(const Request& request)
{
    using Kind = AnswerShape::Kind;
    const Command* command = request.known ? CommandNamed(request.name) : nullptr;
    if (!command)
        return request.separator == 0 ? AnswerShape{Kind::Lines, 1}
                                      : AnswerShape{Kind::UntilRprt, 0, request.separator == '+' ? '\0' : request.separator};
    if (command->layout == Layout::CheckVfo)
        return AnswerShape{Kind::Lines, 1};
    if (request.separator != 0)
        return AnswerShape{Kind::UntilRprt, 0, request.separator == '+' ? '\0' : request.separator};
    if (command->layout == Layout::ValueThenRprt)
        return AnswerShape{Kind::UntilRprt, 0};
    if (command->layout == Layout::Block)
        return AnswerShape{Kind::UntilDone, 0};
    if (command->isSet)
        return AnswerShape{Kind::Lines, 1};
    return AnswerShape{Kind::Lines, command->values};
}

} // namespace server::rigctl
