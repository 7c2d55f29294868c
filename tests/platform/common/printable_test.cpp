// Text from outside shown safely: Printable itself, and the standard-error
// sinks of the message box and the diagnostics channel that use it.
#include <gtest/gtest.h>

#include <string>

#include "platform/common/diagnostics.h"
#include "platform/common/msgbox.h"
#include "platform/common/printable.h"
#include "tests/support/case_name.h"
#include "tests/support/output_capture.h"

namespace {

// The texts are std::string rather than char pointers, so that an input can carry a zero byte and
// still be compared over its full length.
struct PrintableCase {
    const char* situation;
    std::string text;
    std::string shown;
};
TESTSUPPORT_PRINTS_SITUATION(PrintableCase)

class PrintableTest : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableTest, EscapesWhatDoesNotPrint)
{
    EXPECT_EQ(Printable(GetParam().text), GetParam().shown);
}

using namespace std::string_literals;

// Bytes that may not pass are escaped one by one, in two lowercase hex digits: the cut-short e2 82
// becomes \xe2\x82, while in e2 followed by "(x" only the e2 is escaped and the ASCII after it
// stays. Doubling the backslash keeps a typed \n distinct from a real newline, which shows as \n.
// Some literals are split, as in "\x9b" "2J", because a hex escape swallows every hex digit that
// follows it. The s suffix keeps the text after the zero byte, where a plain literal would end at
// "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableTest,
    ::testing::Values(
        PrintableCase{"empty", "", ""},
        PrintableCase{"printable ASCII passes", "Com3 /dev/ttyUSB0 ~!@#$%^&*()_+{}|:\"<>?`-=[];',./",
                      "Com3 /dev/ttyUSB0 ~!@#$%^&*()_+{}|:\"<>?`-=[];',./"},
        PrintableCase{"a backslash is doubled", "a\\nb", "a\\\\nb"},
        PrintableCase{"newline, tab, carriage return", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
        PrintableCase{"a terminal title sequence", "\x1b]0;x\a", "\\e]0;x\\x07"},
        PrintableCase{"a zero byte and other C0 controls", "a\0b\x01\x1f"s, "a\\x00b\\x01\\x1f"},
        PrintableCase{"DEL", "a\x7f", "a\\x7f"},
        PrintableCase{"well-formed UTF-8 passes", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\xbb",
                      "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\xbb"},
        PrintableCase{"a C1 control encoded in UTF-8 (CSI)", "a\xc2\x9b" "2J", "a\\xc2\\x9b2J"},
        PrintableCase{"a raw C1 byte", "a\x9b" "2J", "a\\x9b2J"},
        PrintableCase{"a lone continuation byte", "a\x80z", "a\\x80z"},
        PrintableCase{"a sequence cut short at the end", "a\xe2\x82", "a\\xe2\\x82"},
        PrintableCase{"a sequence cut short by ASCII", "\xe2(x", "\\xe2(x"},
        PrintableCase{"an overlong encoding of a slash", "\xc0\xaf", "\\xc0\\xaf"},
        PrintableCase{"an overlong three-byte encoding", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        PrintableCase{"a UTF-16 surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        PrintableCase{"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        PrintableCase{"bytes that are never UTF-8", "\xf5\xff\xfe", "\\xf5\\xff\\xfe"},
        PrintableCase{"a right-to-left override", "T 1\xe2\x80\xae" "0 T", "T 1\\xe2\\x80\\xae0 T"},
        PrintableCase{"a right-to-left isolate", "a\xe2\x81\xa7" "b", "a\\xe2\\x81\\xa7b"},
        PrintableCase{"a zero-width space", "T\xe2\x80\x8b 1", "T\\xe2\\x80\\x8b 1"},
        PrintableCase{"a line separator", "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},
        PrintableCase{"a paragraph separator", "a\xe2\x80\xa9" "b", "a\\xe2\\x80\\xa9b"},
        PrintableCase{"a byte order mark", "\xef\xbb\xbfx", "\\xef\\xbb\\xbfx"},
        PrintableCase{"a soft hyphen", "a\xc2\xad" "b", "a\\xc2\\xadb"},
        PrintableCase{"a tag character", "a\xf3\xa0\x80\x81" "b", "a\\xf3\\xa0\\x80\\x81b"},
        PrintableCase{"characters beside them pass", "\xe2\x80\x90\xe2\x80\xaf\xef\xbb\xbc",
                      "\xe2\x80\x90\xe2\x80\xaf\xef\xbb\xbc"}),
    testsupport::SituationName{});

// What reaches standard error when a text with a terminal sequence and a
// newline in it passes through each sink.
struct SinkCase {
    const char* situation;
    // A plain function pointer, which the lambdas below convert to only as long as they capture
    // nothing.
    void (*show)(const char* text);
    // The whole output, with the sink's prefix and its closing newline.
    std::string shown; // for the text "a\e[2Jb\nforged"
};
TESTSUPPORT_PRINTS_SITUATION(SinkCase)

class StderrSinkTest : public ::testing::TestWithParam<SinkCase> {};

TEST_P(StderrSinkTest, EscapesTheText)
{
    // Descriptor 2 is standard error; the capture has to begin before the sink writes.
    testsupport::OutputCapture err(2);
    // The expected outputs hold one real newline, the sink's own at the end, so "forged" can't
    // pass for a separate line of output.
    GetParam().show("a\x1b[2Jb\nforged");
    EXPECT_EQ(err.Finish(), GetParam().shown);
}

// The prefixes differ by sink: the message box sink puts "p: " in front as given, while the
// diagnostic sink takes a bare name and adds ": diagnostic: " itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, StderrSinkTest,
    ::testing::Values(
        SinkCase{"message box sink", [](const char* text) { StderrMessageBoxSink("p: ")(text, MB_OK); },
                 "p: a\\e[2Jb\\nforged\n"},
        SinkCase{"message box without a sink",
                 [](const char* text) {
                     // With a null sink AfxMessageBox falls back to standard error, with the
                     // program's short name as the prefix.
                     const MessageBoxSink previous = SetMessageBoxSink(nullptr);
                     AfxMessageBox(text, MB_OK);
                     // The sink is shared by the whole program, so the earlier one goes back for
                     // the tests that run later.
                     SetMessageBoxSink(previous);
                 },
                 std::string(program_invocation_short_name) + ": a\\e[2Jb\\nforged\n"},
        SinkCase{"diagnostic sink", [](const char* text) { StderrDiagnosticSink("zorvane-ctl")(text); },
                 "zorvane-ctl: diagnostic: a\\e[2Jb\\nforged\n"}),
    testsupport::SituationName{});

} // namespace
