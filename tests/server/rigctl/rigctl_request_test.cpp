// The rigctld request parser, answer writer and answer shape, on their own.
// What the real rigctld writes is compared in rigctl_vs_rigctld_test.cpp;
// here are the cases it cannot show: where we answer differently on
// purpose, and answers a station could get wrong.
#include "server/rigctl/Rigctl.h"
#include "server/rigctl/RigctlAnswerEnd.h"
#include "server/rigctl/RigctlCommands.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

using namespace server::rigctl;

// A row gives one request line and the Request it must parse to. A separator of 0 means the line
// has no prefix. For an unknown command, name still holds the word as sent, less separator and
// backslash, so name alone does not tell whether the command exists: "\quit" gives the name "quit"
// with known false.
struct ParseCase {
    const char* situation;
    std::string line;
    char separator;
    std::string name;
    bool known;
    bool isSet;
    std::vector<std::string> args;
};
TESTSUPPORT_PRINTS_SITUATION(ParseCase)

class ParseRequestTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRequestTest, ReadsTheLine)
{
    const ParseCase& c = GetParam();
    const Request request = ParseRequest(c.line);
    EXPECT_EQ(request.separator, c.separator);
    EXPECT_EQ(request.name, c.name);
    EXPECT_EQ(request.known, c.known);
    EXPECT_EQ(request.isSet, c.isSet);
    EXPECT_EQ(request.args, c.args);
    // The expected line is derived from the input, so the rows need not repeat it. Request.line
    // keeps the separator, the backslash and the blanks as sent; just one trailing carriage return
    // goes, so "f\r" becomes "f".
    std::string line = c.line;
    // The empty check comes first because back() on an empty string is undefined, and the "empty
    // line" row gets here.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    EXPECT_EQ(request.line, line);
}

// Parsing does not judge the number of arguments: "t VFOA" is known and keeps its extra word, and
// ArgumentsFit decides about it later. Runs of blanks and tabs count as one gap, so "  S \t 0
// VFOA " gives exactly {"0", "VFOA"} with no empty arguments.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRequestTest,
    testing::Values(
        ParseCase{"short get", "t", 0, "get_ptt", true, false, {}},
        ParseCase{"short set with value", "T 3", 0, "set_ptt", true, true, {"3"}},
        ParseCase{"long set", "\\set_ptt 1", 0, "set_ptt", true, true, {"1"}},
        ParseCase{"long get without letter", "\\get_powerstat", 0, "get_powerstat", true, false, {}},
        ParseCase{"carriage return dropped", "f\r", 0, "get_freq", true, false, {}},
        ParseCase{"fractional frequency kept as sent", "F 145000055.000000", 0, "set_freq", true, true,
                  {"145000055.000000"}},
        ParseCase{"two arguments", "M USB 2400", 0, "set_mode", true, true, {"USB", "2400"}},
        ParseCase{"blanks and tabs between words", "  S \t 0   VFOA ", 0, "set_split_vfo", true, true,
                  {"0", "VFOA"}},
        ParseCase{"plus asks for the extended form", "+t", '+', "get_ptt", true, false, {}},
        ParseCase{"semicolon with a long name", ";\\get_vfo_info VFOA", ';', "get_vfo_info", true, false,
                  {"VFOA"}},
        ParseCase{"bar", "|f", '|', "get_freq", true, false, {}},
        ParseCase{"comma", ",m", ',', "get_mode", true, false, {}},
        ParseCase{"quit", "q", 0, "quit", true, true, {}},
        ParseCase{"capital quit", "Q", 0, "quit", true, true, {}},
        ParseCase{"quit has no long name", "\\quit", 0, "quit", false, false, {}},
        ParseCase{"letters are case sensitive", "\\GET_PTT", 0, "GET_PTT", false, false, {}},
        ParseCase{"unknown letter", "y", 0, "y", false, false, {}},
        ParseCase{"a word without backslash is no long name", "get_ptt", 0, "get_ptt", false, false, {}},
        ParseCase{"letter and value run together", "T1", 0, "T1", false, false, {}},
        ParseCase{"separator alone", "+", '+', "", false, false, {}},
        ParseCase{"empty line", "", 0, "", false, false, {}},
        ParseCase{"known command keeps extra words", "t VFOA", 0, "get_ptt", true, false, {"VFOA"}}),
    testsupport::SituationName{});

// The request line is part of the row because the same answer is written differently for each
// command and separator.
struct FormatCase {
    const char* situation;
    std::string line;
    Answer answer;
    std::string expected;
};
TESTSUPPORT_PRINTS_SITUATION(FormatCase)

Answer Values(std::vector<Value> values)
{
    // Each Value is a label and its text, as in {"Freq", "7074000"}. The result code keeps its
    // default, which the rows expect to be written as RPRT 0.
    Answer answer;
    answer.values = std::move(values);
    return answer;
}

Answer Raw(std::string bytes)
{
    // Setting raw, even to an empty string, differs from leaving it unset. Bytes in it are passed
    // on without a header or RPRT line, with a line end added if the last one is missing; an empty
    // raw falls back to the formatted answer.
    Answer answer;
    answer.raw = std::move(bytes);
    return answer;
}

Answer Block(std::string lines)
{
    // The text sits behind a shared pointer to const, so copies of the Answer share one string
    // that none of them can change. It must already contain its "done" line.
    Answer answer;
    answer.block = std::make_shared<const std::string>(std::move(lines));
    return answer;
}

class FormatAnswerTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatAnswerTest, WritesTheAnswer)
{
    const FormatCase& c = GetParam();
    const Request request = ParseRequest(c.line);
    const std::string written = FormatAnswer(request, c.answer);
    EXPECT_EQ(written, c.expected);
    // Whatever was written of our own, a reader by the answer's shape takes
    // all of it; raw bytes are the upstream's.
    if (!c.answer.raw || c.answer.raw->empty()) {
        // An empty raw is checked too, since its answer was formatted here and must fit the
        // command's shape.
        EXPECT_EQ(AnswerEnd(request, written), std::optional<std::size_t>(written.size()));
    }
}

// The number of values must match the command: m takes two, so "USB" alone becomes RPRT -8. Line
// ends inside a value turn into blanks, "two\nlines\r" into "two lines ", because an extra line
// would put a reader that counts lines out of step.
INSTANTIATE_TEST_SUITE_P(
    Answers, FormatAnswerTest,
    testing::Values(
        FormatCase{"unknown command", "y", Rprt(rprt::kNotAvailable), "RPRT -11\n"},
        FormatCase{"unknown command in extended form has no record", "+\\foo", Rprt(rprt::kNotAvailable),
                   "RPRT -11\n"},
        FormatCase{"missing argument, extended", "+T", Rprt(rprt::kInvalid), "set_ptt:\nRPRT -1\n"},
        FormatCase{"station label wins", "+f", Values({{"Freq", "7074000"}}), "get_freq:\nFreq: 7074000\nRPRT 0\n"},
        FormatCase{"line end inside a value", "_", Values({{"", "two\nlines\r"}}), "two lines \n"},
        FormatCase{"too few values is a protocol error", "m", Values({{"", "USB"}}), "RPRT -8\n"},
        FormatCase{"too many values, extended", ";t", Values({{"", "0"}, {"", "1"}}), "get_ptt:;RPRT -8\n"},
        FormatCase{"values of a failed get are dropped", "f", [] {
                       // Values() cannot set a result code, so a lambda called on the spot adds it
                       // and keeps the row a single expression.
                       Answer a = Values({{"", "145000000"}});
                       a.rprt = rprt::kIo;
                       return a;
                   }(),
                   "RPRT -6\n"},
        FormatCase{"a set never answers values", "F 7074000", Values({{"", "7074000"}}), "RPRT 0\n"},
        FormatCase{"block without done gets it", "\\dump_state", Values({{"", "1"}, {"", "1"}}), "1\n1\ndone\n"},
        FormatCase{"block keeps its done", "+\\dump_state", Values({{"", "0"}, {"", "done"}}),
                   "dump_state:\n0\ndone\nRPRT 0\n"},
        FormatCase{"empty block", "\\dump_state", Values({}), "RPRT -8\n"},
        FormatCase{"written block, normal", "\\dump_state", Block("1\n0\ndone\n"), "1\n0\ndone\n"},
        FormatCase{"written block, extended", ";\\dump_state", Block("1\n0\ndone\n"),
                   "dump_state:;1\n0\ndone\nRPRT 0\n"},
        FormatCase{"chk_vfo extended: one line on any separator", ";\\chk_vfo", Values({{"", "0"}}), "ChkVFO: 0\n"},
        FormatCase{"quit in any form", ",q", Answer{}, "RPRT 0\n"},
        FormatCase{"raw passes unchanged", "l RFPOWER", Raw("0.250000\n"), "0.250000\n"},
        FormatCase{"raw cut short still ends its line", "+l RFPOWER", Raw("get_level: RFPOWER\n0.25"),
                   "get_level: RFPOWER\n0.25\n"},
        FormatCase{"empty raw is formatted from the answer", "T 1", Raw(""), "RPRT 0\n"}),
    testsupport::SituationName{});

// Every command of the table, in every form, is written so that a reader
// by its shape takes the whole answer: the two cannot drift apart.
TEST(RigctlTable, EveryAnswerIsReadToItsEndByItsShape)
{
    for (const Command& command : Commands()) {
        // A command without a letter can be reached only by its long name, which needs the
        // backslash.
        std::string line = command.letter ? std::string(1, command.letter) : "\\" + std::string(command.name);
        for (int i = 0; i < command.arguments; ++i)
            line += " A" + std::to_string(i);
        // The answer gets as many values as the table states, since a wrong count would be
        // replaced by a protocol error and the normal shape would go untested.
        Answer answer;
        for (int i = 0; i < command.values; ++i)
            answer.values.push_back({"", "v" + std::to_string(i)});
        for (const char* prefix : {"", "+", ";", "|", ","}) {
            const Request request = ParseRequest(prefix + line);
            ASSERT_TRUE(request.known) << prefix << line;
            EXPECT_TRUE(ArgumentsFit(request)) << prefix << line;
            // Success and failure are both tried because their shapes differ: without a prefix, a
            // failed get is a single RPRT line in place of its values.
            for (const Answer& given : {answer, Rprt(rprt::kIo)}) {
                const std::string written = FormatAnswer(request, given);
                EXPECT_EQ(AnswerEnd(request, written), std::optional<std::size_t>(written.size()))
                    << prefix << line << " answered " << written;
                // Cut anywhere short of its end, it is not yet whole.
                for (std::size_t cut = 0; cut < written.size(); ++cut)
                    ASSERT_EQ(AnswerEnd(request, std::string_view(written).substr(0, cut)), std::nullopt)
                        << prefix << line << " cut at " << cut;
            }
        }
    }
}

// Too few and too many arguments both fail: M needs two, T exactly one. Quit accepts extra words,
// and an unknown command never fits.
TEST(RigctlTable, ArgumentCountsAreChecked)
{
    EXPECT_TRUE(ArgumentsFit(ParseRequest("M USB 2400")));
    EXPECT_FALSE(ArgumentsFit(ParseRequest("M USB")));
    EXPECT_FALSE(ArgumentsFit(ParseRequest("T")));
    EXPECT_FALSE(ArgumentsFit(ParseRequest("T 1 VFOA")));
    EXPECT_FALSE(ArgumentsFit(ParseRequest("\\get_vfo_info")));
    EXPECT_TRUE(ArgumentsFit(ParseRequest("q and the rest")));
    EXPECT_FALSE(ArgumentsFit(ParseRequest("y")));
}

TEST(RigctlAnswerEnd, ReadsAnswersRunTogetherInOneStream)
{
    const Request ptt = ParseRequest(";t");
    const std::string stream = "get_ptt:;PTT: 1;RPRT 0\nget_ptt:;PTT: 0;RPRT 0\n";
    // The end is the offset just past the first answer: "get_ptt:;" is 9 bytes, "PTT: 1;" 7 and
    // "RPRT 0\n" 7, together 23. The second answer starts there.
    EXPECT_EQ(AnswerEnd(ptt, stream), std::optional<std::size_t>(23));
    // A record that only starts like RPRT inside a line is no end.
    EXPECT_EQ(AnswerEnd(ParseRequest("+_"), "get_info:\nInfo: RPRT -1 seen\n"), std::nullopt);
    // m normally takes two lines, but an RPRT line ends the answer by itself. Its 9 bytes are
    // taken and "USB" is left in the stream.
    EXPECT_EQ(AnswerEnd(ParseRequest("m"), "RPRT -11\nUSB\n"), std::optional<std::size_t>(9));
}

} // namespace
