/*
 * Reads with a fresh AnswerReader on every call, so callers pass the answer from its first byte
 * each time.
 */
#include "server/rigctl/RigctlAnswerEnd.h"

#include "server/upstream/AnswerReader.h"

namespace server::rigctl {

std::optional<std::size_t> AnswerEnd(const Request& request, std::string_view bytes)
{
    AnswerReader reader(ShapeOf(request));
    const std::size_t taken = reader.Take(bytes);
    if (!reader.Complete())
        return std::nullopt;
    return taken;
}

} // namespace server::rigctl
