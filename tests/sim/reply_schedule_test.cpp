// The misbehaviours as a schedule of reply bytes: what goes out, how long
// each byte waits, what floods the line afterwards and how the trace says
// it. No terminal: SimulatedUnitTest shows the same on the line.

#include "sim/ReplySchedule.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sim::Behaviour;
using sim::Reply;
using Outcome = sim::ReplySchedule::Outcome;
using Bytes = std::vector<std::uint8_t>;

// Passes a protocol reply and a Behaviour to ScheduleReply and compares the resulting schedule
// with a table row. The rows settle which misbehaviour wins when several are set: silence over the
// rest, then the fixed reply, then garbage, then the state reply. The chosen bytes are cut to
// length before waits and flood are worked out, so both follow what is really sent. One
// parametrised test runs the rows, and also checks the trace text that DescribeReply makes from
// the schedule alone.
const Reply kProbeReply{0xFA, 0x78, 0x52, 0x00};

// Lets a table row set a few fields in its initialiser and keep the defaults for the rest. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
Behaviour With(void (*change)(Behaviour&))
{
    Behaviour behaviour;
    change(behaviour);
    return behaviour;
}

// The expected values describe the line after all cuts: waits has one entry per byte sent, and
// flood is empty when no flood may start. Answered does not promise any bytes, since a reply cut
// to nothing still has that outcome.
struct ScheduleCase {
    const char* name;
    std::optional<Reply> reply; // none: the protocol did not understand the frame
    Behaviour behaviour;
    Outcome outcome;
    Bytes bytes;
    std::vector<std::chrono::milliseconds> waits; // before each byte
    Bytes flood;
    std::string trace;
};

// A state reply fills places one, two and four and keeps the protocol's third byte: AA BB CC over
// FA 78 52 00 gives AA BB 52 CC. It therefore needs an understood frame, while a fixed reply goes
// out even without one. The byte count is held between 0 and 4, so 9 sends four bytes and -1 sends
// none.
const std::vector<ScheduleCase> kSchedules = {
    {"the_reply_at_once", kProbeReply, {}, Outcome::Answered, {0xFA, 0x78, 0x52, 0x00}, {0ms, 0ms, 0ms, 0ms}, {},
     "reply FA 78 52 00"},
    {"not_understood", std::nullopt, {}, Outcome::NotUnderstood, {}, {}, {}, ""},
    {"not_understood_stays_so_when_silent", std::nullopt, With([](Behaviour& b) { b.silent = true; }),
     Outcome::NotUnderstood, {}, {}, {}, ""},
    {"not_understood_gets_the_fixed_reply", std::nullopt,
     With([](Behaviour& b) { b.fixedReply = Reply{0x01, 0x02, 0x03, 0x04}; }), Outcome::Answered,
     {0x01, 0x02, 0x03, 0x04}, {0ms, 0ms, 0ms, 0ms}, {}, "reply 01 02 03 04"},
    {"silent", kProbeReply, With([](Behaviour& b) { b.silent = true; }), Outcome::Silent, {}, {}, {},
     "reply none (silent)"},
    {"silent_wins_over_all",
     kProbeReply,
     With([](Behaviour& b) {
         // Each of the other settings here would change the bytes or start a flood if silence were
         // not decided first.
         b.silent = true;
         b.fixedReply = Reply{0x01, 0x02, 0x03, 0x04};
         b.garbage = true;
         b.stateReply = std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC};
         b.flood = true;
     }),
     Outcome::Silent, {}, {}, {}, "reply none (silent)"},
    {"garbage", kProbeReply, With([](Behaviour& b) { b.garbage = true; }), Outcome::Answered,
     {0x00, 0x13, 0x11, 0xAA}, {0ms, 0ms, 0ms, 0ms}, {}, "reply 00 13 11 AA"},
    {"fixed_reply_wins_over_garbage", kProbeReply,
     With([](Behaviour& b) {
         b.garbage = true;
         b.fixedReply = Reply{0xFA, 0x53, 0x54, 0x00};
     }),
     Outcome::Answered, {0xFA, 0x53, 0x54, 0x00}, {0ms, 0ms, 0ms, 0ms}, {}, "reply FA 53 54 00"},
    {"state_reply_carries_the_state_alone", kProbeReply,
     With([](Behaviour& b) { b.stateReply = std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC}; }), Outcome::Answered,
     {0xAA, 0xBB, 0x52, 0xCC}, {0ms, 0ms, 0ms, 0ms}, {}, "reply AA BB 52 CC"},
    {"state_reply_to_a_command", Reply{0xFA, 0x54, 0x54, 0x00},
     With([](Behaviour& b) { b.stateReply = std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC}; }), Outcome::Answered,
     {0xAA, 0xBB, 0x54, 0xCC}, {0ms, 0ms, 0ms, 0ms}, {}, "reply AA BB 54 CC"},
    {"not_understood_stays_so_with_a_state_reply", std::nullopt,
     With([](Behaviour& b) { b.stateReply = std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC}; }),
     Outcome::NotUnderstood, {}, {}, {}, ""},
    {"garbage_wins_over_the_state_reply", kProbeReply,
     With([](Behaviour& b) {
         // The third byte tells the two apart: a state reply would keep 0x52 there, garbage has
         // 0x11.
         b.garbage = true;
         b.stateReply = std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC};
     }),
     Outcome::Answered, {0x00, 0x13, 0x11, 0xAA}, {0ms, 0ms, 0ms, 0ms}, {}, "reply 00 13 11 AA"},
    {"state_reply_cut_short",
     kProbeReply,
     With([](Behaviour& b) {
         // The cut comes after the state bytes are filled in, so AA BB 52 CC loses its CC.
         b.stateReply = std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC};
         b.replyBytes = 3;
     }),
     Outcome::Answered, {0xAA, 0xBB, 0x52}, {0ms, 0ms, 0ms}, {}, "reply AA BB 52"},
    {"first_two_bytes", kProbeReply, With([](Behaviour& b) { b.replyBytes = 2; }), Outcome::Answered, {0xFA, 0x78},
     {0ms, 0ms}, {}, "reply FA 78"},
    {"no_bytes", kProbeReply, With([](Behaviour& b) { b.replyBytes = 0; }), Outcome::Answered, {}, {}, {},
     "reply none (0 bytes)"},
    {"more_than_four_bytes_are_four", kProbeReply, With([](Behaviour& b) { b.replyBytes = 9; }), Outcome::Answered,
     {0xFA, 0x78, 0x52, 0x00}, {0ms, 0ms, 0ms, 0ms}, {}, "reply FA 78 52 00"},
    {"fewer_than_none_are_none", kProbeReply, With([](Behaviour& b) { b.replyBytes = -1; }), Outcome::Answered, {},
     {}, {}, "reply none (0 bytes)"},
    {"delay_holds_the_first_byte", kProbeReply, With([](Behaviour& b) { b.delay = 30ms; }), Outcome::Answered,
     {0xFA, 0x78, 0x52, 0x00}, {30ms, 0ms, 0ms, 0ms}, {}, "reply FA 78 52 00, after 30 ms"},
    {"delay_before_no_bytes_is_still_told",
     kProbeReply,
     With([](Behaviour& b) {
         // With no byte to hold back there is no wait to list, so the delay shows up in the trace
         // alone.
         b.delay = 20ms;
         b.replyBytes = 0;
     }),
     Outcome::Answered, {}, {}, {}, "reply none (0 bytes), after 20 ms"},
    {"gap_spaces_each_later_byte", kProbeReply, With([](Behaviour& b) { b.gap = 10ms; }), Outcome::Answered,
     {0xFA, 0x78, 0x52, 0x00}, {0ms, 10ms, 10ms, 10ms}, {}, "reply FA 78 52 00, 10 ms apart"},
    {"gap_with_one_byte_is_not_told",
     kProbeReply,
     With([](Behaviour& b) {
         // A gap lies between two bytes; a single byte has none, and the trace leaves it out.
         b.gap = 10ms;
         b.replyBytes = 1;
     }),
     Outcome::Answered, {0xFA}, {0ms}, {}, "reply FA"},
    {"negative_delay_and_gap_are_none",
     kProbeReply,
     With([](Behaviour& b) {
         // Negative times count as zero, in the waits and in the trace, which then reads like that
         // of a plain reply.
         b.delay = -5ms;
         b.gap = -5ms;
     }),
     Outcome::Answered, {0xFA, 0x78, 0x52, 0x00}, {0ms, 0ms, 0ms, 0ms}, {}, "reply FA 78 52 00"},
    {"flood_repeats_the_reply", kProbeReply, With([](Behaviour& b) { b.flood = true; }), Outcome::Answered,
     {0xFA, 0x78, 0x52, 0x00}, {0ms, 0ms, 0ms, 0ms}, {0xFA, 0x78, 0x52, 0x00},
     "reply FA 78 52 00, then repeated without end"},
    {"flood_repeats_what_is_sent",
     kProbeReply,
     With([](Behaviour& b) {
         // The pattern is taken after the cut, so the flood repeats FA 78 and not the full four
         // bytes.
         b.flood = true;
         b.replyBytes = 2;
     }),
     Outcome::Answered, {0xFA, 0x78}, {0ms, 0ms}, {0xFA, 0x78}, "reply FA 78, then repeated without end"},
    {"flood_of_no_bytes_starts_none",
     kProbeReply,
     With([](Behaviour& b) {
         // An empty pattern has nothing to repeat, so the trace must not speak of a flood either.
         b.flood = true;
         b.replyBytes = 0;
     }),
     Outcome::Answered, {}, {}, {}, "reply none (0 bytes)"},
    {"flood_with_nothing_understood_starts_none", std::nullopt, With([](Behaviour& b) { b.flood = true; }),
     Outcome::NotUnderstood, {}, {}, {}, ""},
    {"everything_at_once",
     kProbeReply,
     With([](Behaviour& b) {
         // Garbage 00 13 11 AA is cut to three bytes. The first waits the 5 ms delay and the next
         // two 7 ms each, so the last is due 19 ms after the start.
         b.garbage = true;
         b.replyBytes = 3;
         b.delay = 5ms;
         b.gap = 7ms;
         b.flood = true;
     }),
     Outcome::Answered, {0x00, 0x13, 0x11}, {5ms, 7ms, 7ms}, {0x00, 0x13, 0x11},
     "reply 00 13 11, after 5 ms, 7 ms apart, then repeated without end"},
};

void PrintTo(const ScheduleCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ReplyScheduleTest, SendsWhatTheBehaviourAsksFor)
{
    const ScheduleCase& c = GetParam();
    const sim::ReplySchedule schedule = sim::ScheduleReply(c.reply, c.behaviour);
    EXPECT_EQ(schedule.outcome, c.outcome);
    EXPECT_EQ(schedule.bytes, c.bytes);
    std::vector<std::chrono::milliseconds> waits;
    // WaitBefore is asked only about bytes that are sent, so a schedule of no bytes gives an empty
    // list, as its row expects.
    for (std::size_t i = 0; i < schedule.bytes.size(); ++i)
        waits.push_back(schedule.WaitBefore(i));
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(schedule.floodPattern, c.flood);
    EXPECT_EQ(sim::DescribeReply(schedule), c.trace);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Behaviours, ReplyScheduleTest, ::testing::ValuesIn(kSchedules),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
