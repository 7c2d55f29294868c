// Where an answer of the rigctld protocol ends, for a reader of a byte
// stream (an upstream rigctld, a test client): the request's AnswerShape
// applied to the bytes received so far.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/Rigctl.h"

namespace server::rigctl {

// The length of the answer to the request at the start of `bytes`, once it
// has come whole; none while it has not. By ShapeOf: Lines n is n lines, or
// one line beginning "RPRT "; UntilDone is lines up to "done", or a first
// line beginning "RPRT "; UntilRprt is records up to a line end that closes
// one beginning "RPRT ", where a record ends at a line end or at the
// request's separator (an extended answer with ';' runs its records
// together on one line).
std::optional<std::size_t> AnswerEnd(const Request& request, std::string_view bytes);

} // namespace server::rigctl
