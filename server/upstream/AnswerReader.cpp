/*
 * Gathers stream bytes into one text and judges each line as its newline arrives. Take leaves a
 * partial line in m_text, with m_lineStart unmoved, so EndsAnswer still sees a line split across
 * calls whole.
 */
#include "server/upstream/AnswerReader.h"

namespace server {

namespace {

constexpr std::string_view kRprt = "RPRT ";

bool BeginsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Whether the line's last record, after the separator, is "RPRT n".
bool EndsInRprtRecord(std::string_view line, char separator)
{
    if (separator == 0)
        return false;
    const std::string record = std::string(1, separator) + std::string(kRprt);
    // The last match counts: with ';' as separator, "a;RPRT 0" hands "RPRT 0" to ReadRprt.
    const std::size_t at = line.rfind(record);
    if (at == std::string_view::npos)
        return false;
    return rigctl::ReadRprt(line.substr(at + 1)).has_value();
}

} // namespace

// A count of zero must complete here, since Take checks for the end only after a whole line.
AnswerReader::AnswerReader(rigctl::AnswerShape shape)
    : m_shape(shape)
    , m_complete(shape.kind == rigctl::AnswerShape::Kind::Lines && shape.lines <= 0)
{
}

std::size_t AnswerReader::Take(std::string_view bytes)
{
    std::size_t taken = 0;
    while (!m_complete && taken < bytes.size()) {
        const std::size_t end = bytes.find('\n', taken);
        if (end == std::string_view::npos) {
            m_text.append(bytes.substr(taken));
            return bytes.size();
        }
        m_text.append(bytes.substr(taken, end + 1 - taken));
        taken = end + 1;
        std::string_view line(m_text);
        // Leaves out the newline: for "A\nBC\r\n" with m_lineStart 2, this takes 6 - 1 - 2 = 3
        // characters, "BC\r".
        line = line.substr(m_lineStart, line.size() - 1 - m_lineStart);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Counted before the check, so a two-line answer ends on its second line.
        ++m_lines;
        m_complete = EndsAnswer(line);
        m_lineStart = m_text.size();
    }
    return taken;
}

bool AnswerReader::EndsAnswer(std::string_view line) const
{
    using Kind = rigctl::AnswerShape::Kind;
    const bool rprt = BeginsWith(line, kRprt);
    switch (m_shape.kind) {
    case Kind::Lines:
        return rprt || m_lines >= m_shape.lines;
    case Kind::UntilDone:
        return rprt || line == "done";
    case Kind::UntilRprt:
        return rprt || EndsInRprtRecord(line, m_shape.separator);
    }
    return true;
}

} // namespace server
