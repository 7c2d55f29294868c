// The unit's protocol as pure functions: the reply and the state after
// each frame, and how bytes from the line are gathered into frames. No
// terminal: the same answers on the line are shown in SimulatedUnitTest.

#include "sim/UnitProtocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using sim::Frame;
using sim::Reply;

struct AnswerCase {
    const char* name;
    std::uint8_t stateBefore;
    Frame frame;
    std::optional<Reply> reply;
    std::uint8_t stateAfter;
};

// In each row with a reply, the reply repeats the lead and command bytes, then gives the state
// after the frame and a zero. TX_from_RX_switches thus answers FA 'T' 'T' 00, the new state and
// not the old 'R'. In each row without a reply the state stays as it was.
const AnswerCase kAnswers[] = {
    {"probe_in_RX", 'R', {0xFA, 0x78, 0x00, 0x00}, Reply{0xFA, 0x78, 'R', 0x00}, 'R'},
    {"probe_in_TX", 'T', {0xFA, 0x78, 0x00, 0x00}, Reply{0xFA, 0x78, 'T', 0x00}, 'T'},
    {"probe_ignores_its_last_two_bytes", 'R', {0xFA, 0x78, 0x12, 0x34}, Reply{0xFA, 0x78, 'R', 0x00}, 'R'},
    {"probe_reports_any_state_byte", 0x07, {0xFA, 0x78, 0x00, 0x00}, Reply{0xFA, 0x78, 0x07, 0x00}, 0x07},
    {"TX_from_RX_switches", 'R', {0xFA, 'T', 0x55, 0x55}, Reply{0xFA, 'T', 'T', 0x00}, 'T'},
    {"RX_from_TX_switches", 'T', {0xFA, 'R', 0x55, 0x55}, Reply{0xFA, 'R', 'R', 0x00}, 'R'},
    {"RX_in_RX_stays", 'R', {0xFA, 'R', 0x55, 0x55}, Reply{0xFA, 'R', 'R', 0x00}, 'R'},
    {"State_reports_TX", 'T', {0xFA, 'S', 0x55, 0x55}, Reply{0xFA, 'S', 'T', 0x00}, 'T'},
    {"State_reports_RX", 'R', {0xFA, 'S', 0x55, 0x55}, Reply{0xFA, 'S', 'R', 0x00}, 'R'},
    {"unknown_command", 'R', {0xFA, 'A', 0x55, 0x55}, std::nullopt, 'R'},
    {"lower_case_command", 'R', {0xFA, 't', 0x55, 0x55}, std::nullopt, 'R'},
    {"TX_with_a_wrong_third_byte", 'R', {0xFA, 'T', 0x54, 0x55}, std::nullopt, 'R'},
    {"TX_with_a_wrong_last_byte", 'R', {0xFA, 'T', 0x55, 0x00}, std::nullopt, 'R'},
    {"RX_with_probe_fill_changes_nothing", 'T', {0xFA, 'R', 0x00, 0x00}, std::nullopt, 'T'},
    {"no_lead_byte", 'R', {0xFB, 0x78, 0x00, 0x00}, std::nullopt, 'R'},
};

class UnitProtocolAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(UnitProtocolAnswerTest, RepliesAndKeepsTheState)
{
    const AnswerCase& c = GetParam();
    const sim::Answer answer = sim::AnswerFrame(c.frame, c.stateBefore);
    // An empty optional equals only another empty one, so the rows with nullopt check that nothing
    // at all is sent.
    EXPECT_EQ(answer.reply, c.reply);
    EXPECT_EQ(answer.state, c.stateAfter);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite, which binds the name of each new row.
INSTANTIATE_TEST_SUITE_P(Frames, UnitProtocolAnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes as the line delivers them: each read at its time after the first.
struct Read {
    std::chrono::milliseconds at;
    std::vector<std::uint8_t> bytes;
};

struct FramingCase {
    const char* name;
    std::vector<Read> reads;
    std::vector<Frame> frames;
};

// A partial frame lives 200 ms from its lead byte, the limit included: a piece at 200 ms completes
// it and one at 201 ms does not. With pieces at 0, 150 and 300 ms the last comes only 150 ms after
// the one before, yet the frame is gone and the two 0x55 count as noise. Of five 0xFA in a row,
// four make a frame and the fifth begins one that never completes.
const std::vector<FramingCase> kFramings = {
    {"one_frame_in_one_read", {{0ms, {0xFA, 0x78, 0x00, 0x00}}}, {{0xFA, 0x78, 0x00, 0x00}}},
    {"noise_before_the_lead_byte_is_skipped",
     {{0ms, {0x00, 0x13, 0x52, 0xFA, 0x53, 0x55, 0x55}}},
     {{0xFA, 0x53, 0x55, 0x55}}},
    {"two_frames_back_to_back",
     {{0ms, {0xFA, 0x52, 0x55, 0x55, 0xFA, 0x54, 0x55, 0x55}}},
     {{0xFA, 0x52, 0x55, 0x55}, {0xFA, 0x54, 0x55, 0x55}}},
    {"a_lead_byte_inside_a_frame_is_data", {{0ms, {0xFA, 0xFA, 0xFA, 0xFA, 0xFA}}}, {{0xFA, 0xFA, 0xFA, 0xFA}}},
    {"a_frame_in_two_pieces_close_together",
     {{0ms, {0xFA, 0x54}}, {150ms, {0x55, 0x55}}},
     {{0xFA, 0x54, 0x55, 0x55}}},
    {"a_piece_at_the_end_of_the_partial_frame_life_still_joins",
     {{0ms, {0xFA, 0x54, 0x55}}, {200ms, {0x55}}},
     {{0xFA, 0x54, 0x55, 0x55}}},
    {"an_old_partial_frame_is_dropped", {{0ms, {0xFA, 0x54}}, {201ms, {0x55, 0x55}}}, {}},
    {"a_new_frame_after_an_old_partial_one",
     {{0ms, {0xFA, 0x54, 0x55}}, {500ms, {0xFA, 0x78, 0x00, 0x00}}},
     {{0xFA, 0x78, 0x00, 0x00}}},
    {"the_life_counts_from_the_lead_byte_not_the_last_piece",
     {{0ms, {0xFA}}, {150ms, {0x54}}, {300ms, {0x55, 0x55}}},
     {}},
    {"nothing_but_noise", {{0ms, {0x00, 0x78, 0x52, 0x00}}}, {}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FramingCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnitProtocolFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(UnitProtocolFramingTest, GathersFramesFromTheLine)
{
    const FramingCase& c = GetParam();
    // Each row gets its own reader, so a partial frame left by one row cannot join the bytes of
    // the next.
    sim::FrameReader reader;
    // The clock is read once and the offsets are added to it, so the 200 and 201 ms rows are exact
    // and the test never sleeps.
    const auto start = sim::FrameReader::Clock::now();
    std::vector<Frame> frames;
    for (const Read& read : c.reads) {
        for (const std::uint8_t byte : read.bytes) {
            // Bytes of one read share one time. Take gives a frame only on the byte that completes
            // it, so one read can yield none, one or several.
            if (const std::optional<Frame> frame = reader.Take(byte, start + read.at))
                frames.push_back(*frame);
        }
    }
    EXPECT_EQ(frames, c.frames);
}

INSTANTIATE_TEST_SUITE_P(Reads, UnitProtocolFramingTest, ::testing::ValuesIn(kFramings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnitProtocolHexTest, ShowsEachByteAsTwoUpperCaseDigits)
{
    // 0x0B and 0x00 show that a leading zero is kept. The shorter lengths below show that the
    // count limits the output and that no space trails.
    const std::uint8_t bytes[] = {0xFA, 0x78, 0x0B, 0x00};
    EXPECT_EQ(sim::HexBytes(bytes, 4), "FA 78 0B 00");
    EXPECT_EQ(sim::HexBytes(bytes, 1), "FA");
    EXPECT_EQ(sim::HexBytes(bytes, 0), "");
}

} // namespace
