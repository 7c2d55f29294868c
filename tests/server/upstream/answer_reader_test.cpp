/*
 * Runs a table of upstream replies through AnswerReader and checks that the result doesn't depend
 * on how the bytes were split between reads. For each case the test body builds a set of cut
 * positions, and Feed plays the bytes to a fresh reader piece by piece. What the reader took, what
 * it left and whether it calls the answer complete must then match the table for every split.
 */
#include "server/upstream/AnswerReader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/case_name.h"

namespace {

using server::AnswerReader;
using server::rigctl::AnswerShape;
using Kind = AnswerShape::Kind;

// The answer has to be a prefix of bytes, because the test takes whatever follows it as the
// expected leftover. In the incomplete cases the two are equal: the reader is expected to take an
// unfinished answer whole and leave nothing.
struct ReaderCase {
    const char* situation;
    AnswerShape shape;
    std::string_view bytes;  // what the upstream sent
    std::string_view answer; // what of it is the answer
    bool complete;
};

const ReaderCase kCases[] = {
    {"one line", {Kind::Lines, 1}, "145000000\n", "145000000\n", true},
    {"two lines in one read", {Kind::Lines, 2}, "USB\n2400\n", "USB\n2400\n", true},
    {"lines leave the next answer", {Kind::Lines, 2}, "USB\n2400\nRPRT 0\n", "USB\n2400\n", true},
    {"lines cut short by an error", {Kind::Lines, 2}, "RPRT -11\nUSB\n", "RPRT -11\n", true},
    {"lines ended by an error after a value", {Kind::Lines, 5}, "145000000\nRPRT -6\n0\n", "145000000\nRPRT -6\n",
     true},
    {"lines ending in carriage return and line feed", {Kind::Lines, 2}, "USB\r\n2400\r\nx", "USB\r\n2400\r\n", true},
    {"lines short of a line end", {Kind::Lines, 2}, "USB\n2400", "USB\n2400", false},
    {"lines short of a line", {Kind::Lines, 2}, "USB\n", "USB\n", false},
    {"no lines", {Kind::Lines, 0}, "0\n", "", true},
    {"until done", {Kind::UntilDone, 0}, "1\n1\n0\nrig_model=1\ndone\n0\n", "1\n1\n0\nrig_model=1\ndone\n", true},
    {"until done only a whole line done", {Kind::UntilDone, 0}, "undone\ndone_x\n done\ndone\r\n",
     "undone\ndone_x\n done\ndone\r\n", true},
    {"until done cut short by an error", {Kind::UntilDone, 0}, "RPRT -6\ndone\n", "RPRT -6\n", true},
    {"until done without done", {Kind::UntilDone, 0}, "1\n1\n0\nRPRT\n", "1\n1\n0\nRPRT\n", false},
    {"until rprt extended", {Kind::UntilRprt, 0}, "get_ptt:\nPTT: 0\nRPRT 0\nget", "get_ptt:\nPTT: 0\nRPRT 0\n", true},
    {"until rprt an error", {Kind::UntilRprt, 0}, "RPRT -1\nRPRT 0\n", "RPRT -1\n", true},
    {"until rprt not ended by done", {Kind::UntilRprt, 0}, "done\nRPRT 0\n", "done\nRPRT 0\n", true},
    {"until rprt short of its line end", {Kind::UntilRprt, 0}, "set_ptt: 1\nRPRT 0", "set_ptt: 1\nRPRT 0", false},
    {"until rprt needs the blank", {Kind::UntilRprt, 0}, "RPRT\nRPRTX 0\n", "RPRT\nRPRTX 0\n", false},
};

class AnswerReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Feeds the bytes in the pieces given, as the connection does: what a piece
// leaves over stays in front of the next one. Returns what is left over.
std::string Feed(AnswerReader& reader, std::string_view bytes, const std::vector<std::size_t>& cuts)
{
    std::string pending;
    std::size_t from = 0;
    // Runs once more than there are cuts, the last piece reaching to the end: a cut at 3 in 10
    // bytes gives 0-3 and 3-10, and no cuts give one piece.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        pending.append(bytes.substr(from, to - from));
        from = to;
        // Take is called even after the answer is complete and must then return 0. With
        // "USB\n2400\nRPRT 0\n" fed bytewise, the answer ends at byte 9 and the other 7 pile up in
        // pending.
        pending.erase(0, reader.Take(pending));
    }
    return pending;
}

TEST_P(AnswerReaderTest, TakesTheAnswerWhateverTheReads)
{
    const ReaderCase& c = GetParam();
    const std::string rest(c.bytes.substr(c.answer.size()));
    // Starts with one empty list of cuts, the whole input in a single read.
    std::vector<std::vector<std::size_t>> splits = {{}};
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
        splits.push_back({cut});
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
        everyByte.push_back(cut);
    splits.push_back(everyByte);
    for (const std::vector<std::size_t>& cuts : splits) {
        SCOPED_TRACE(::testing::Message() << cuts.size() << " cuts, the first at " << (cuts.empty() ? 0 : cuts[0]));
        // A reader keeps its text and state between calls, so each split needs its own.
        AnswerReader reader(c.shape);
        EXPECT_EQ(Feed(reader, c.bytes, cuts), rest);
        EXPECT_EQ(reader.Text(), c.answer);
        EXPECT_EQ(reader.Complete(), c.complete);
    }
}

// GoogleTest needs a distinct name for each case, so situations must stay distinct after CaseName.
INSTANTIATE_TEST_SUITE_P(Shapes, AnswerReaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return testsupport::CaseName(info.param.situation); });

} // namespace
