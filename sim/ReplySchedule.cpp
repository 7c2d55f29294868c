#include "sim/ReplySchedule.h"

#include <algorithm>

namespace sim {

ReplySchedule ScheduleReply(const std::optional<Reply>& reply, const Behaviour& behaviour)
{
    ReplySchedule schedule;
    if (!reply && !behaviour.fixedReply)
        return schedule;
    if (behaviour.silent) {
        schedule.outcome = ReplySchedule::Outcome::Silent;
        return schedule;
    }
    Reply sent{};
    if (behaviour.fixedReply)
        sent = *behaviour.fixedReply;
    else if (behaviour.garbage)
        sent = kGarbageReply;
    else if (behaviour.stateReply)
        sent = Reply{(*behaviour.stateReply)[0], (*behaviour.stateReply)[1], (*reply)[2], (*behaviour.stateReply)[2]};
    else
        sent = *reply;
    const auto count = static_cast<std::ptrdiff_t>(std::clamp(behaviour.replyBytes, 0, 4));
    schedule.outcome = ReplySchedule::Outcome::Answered;
    schedule.bytes.assign(sent.begin(), sent.begin() + count);
    schedule.delay = std::max(behaviour.delay, std::chrono::milliseconds{0});
    schedule.gap = std::max(behaviour.gap, std::chrono::milliseconds{0});
    if (behaviour.flood)
        schedule.floodPattern = schedule.bytes; // the latest reply, starting whole right after itself
    return schedule;
}

std::string DescribeReply(const ReplySchedule& schedule)
{
    switch (schedule.outcome) {
    case ReplySchedule::Outcome::NotUnderstood:
        return {};
    case ReplySchedule::Outcome::Silent:
        return "reply none (silent)";
    case ReplySchedule::Outcome::Answered:
        break;
    }
    const std::vector<std::uint8_t>& bytes = schedule.bytes;
    std::string text = "reply " + (bytes.empty() ? std::string("none (0 bytes)") : HexBytes(bytes.data(), bytes.size()));
    if (schedule.delay.count() > 0)
        text += ", after " + std::to_string(schedule.delay.count()) + " ms";
    // A gap needs two bytes to show.
    if (schedule.gap.count() > 0 && bytes.size() > 1)
        text += ", " + std::to_string(schedule.gap.count()) + " ms apart";
    if (!schedule.floodPattern.empty())
        text += ", then repeated without end";
    return text;
}

} // namespace sim
