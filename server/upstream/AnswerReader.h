// Reads one answer of the transceiver's own rigctld off the byte stream of
// its connection, up to the end its shape gives (rigctl::AnswerShape), and
// not a byte further: what follows belongs to the next answer.
//
// Lines end in "\n" ("\r\n" is taken too; the "\r" stays in the answer).
// Whatever the shape, a line beginning "RPRT " ends a Lines or UntilDone
// answer early: that is how rigctld reports an error in place of values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/rigctl/Rigctl.h"

namespace server {

class AnswerReader {
public:
    explicit AnswerReader(rigctl::AnswerShape shape);

    // Takes bytes from the front of `bytes` up to the end of the answer and
    // returns how many it took: all of them while the answer goes on, none
    // once it is complete.
    std::size_t Take(std::string_view bytes);

    // The answer has ended. A Lines answer of no lines is complete at once.
    bool Complete() const { return m_complete; }

    // The answer's bytes taken so far, line ends included.
    const std::string& Text() const { return m_text; }

private:
    bool EndsAnswer(std::string_view line) const;

    rigctl::AnswerShape m_shape;
    std::string m_text;
    std::size_t m_lineStart = 0; // where the line being read begins in m_text
    int m_lines = 0;             // complete lines so far
    bool m_complete = false;
};

} // namespace server
