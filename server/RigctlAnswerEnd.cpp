/*
 * Picks one of three scanners by the shape of the request's answer. They keep no state between
 * calls and scan from the first byte, so the caller passes the whole answer so far each time.
 */
#include "server/RigctlAnswerEnd.h"

namespace server::rigctl {

namespace {

bool IsRprt(std::string_view record)
{
    return record.starts_with("RPRT ");
}

std::optional<std::size_t> LinesEnd(std::string_view bytes, int lines)
{
    std::size_t at = 0;
    // With lines at 0 the loop is skipped and the length is 0, even for empty input.
    for (int i = 0; i < lines; ++i) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos)
            return std::nullopt;
        // An error replaces all the lines: "RPRT -1\n" gives 8 even when two were expected.
        if (i == 0 && IsRprt(bytes.substr(0, end)))
            return end + 1;
        at = end + 1;
    }
    return at;
}

std::optional<std::size_t> DoneEnd(std::string_view bytes)
{
    std::size_t at = 0;
    for (bool first = true;; first = false) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = bytes.substr(at, end - at);
        // After the first line, "RPRT " counts as content.
        if (line == "done" || (first && IsRprt(line)))
            return end + 1;
        at = end + 1;
    }
}

std::optional<std::size_t> RprtEnd(std::string_view bytes, char separator)
{
    std::size_t start = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        // A '+' separator never splits records; only line ends do then.
        if (c != '\n' && (c != separator || separator == '+'))
            continue;
        // With ';', "a;RPRT 0\n" moves start to 2, and the line end at 8 gives 9.
        if (c == '\n' && IsRprt(bytes.substr(start, at - start)))
            return at + 1;
        start = at + 1;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::size_t> AnswerEnd(const Request& request, std::string_view bytes)
{
    const AnswerShape shape = ShapeOf(request);
    switch (shape.kind) {
    case AnswerShape::Kind::Lines:
        return LinesEnd(bytes, shape.lines);
    case AnswerShape::Kind::UntilDone:
        return DoneEnd(bytes);
    case AnswerShape::Kind::UntilRprt:
        return RprtEnd(bytes, request.separator);
    }
    return std::nullopt;
}

} // namespace server::rigctl
