// Where an answer of the rigctld protocol ends, for a reader of a byte
// stream (a test client, the fuzzer): the request's AnswerShape applied to
// the bytes received so far.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/rigctl/Rigctl.h"

namespace server::rigctl {

// The length of the answer to the request at the start of `bytes`, once it
// has come whole; none while it has not. The answer is read by ShapeOf as
// the upstream link reads it (AnswerReader), so that the tests and the
// fuzzer that check this check the link's own reading.
std::optional<std::size_t> AnswerEnd(const Request& request, std::string_view bytes);

} // namespace server::rigctl
