// Text between the program's UTF-8 and Qt's UTF-16: the stack decoder that
// drawing uses, on well-formed and ill-formed input, and the UTF-8 copy of
// a window text, which never splits a character.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/windowing/afxwin.h"
#include "platform/windowing/qt_text.h"

namespace {

// Runs Utf8ToUtf16 into a buffer of exactly `capacity` units and keeps as many units as it
// reports. A negative count becomes the text "<no room>", which equals no expected value here, so
// a failed call shows up as a mismatch. The byte count is passed explicitly, so a NUL inside the
// input is decoded like any other byte.
std::u16string Decode(const std::string& bytes, int capacity = 64)
{
    std::vector<char16_t> out(static_cast<std::size_t>(capacity));
    const int n = Utf8ToUtf16(bytes.data(), static_cast<int>(bytes.size()), out.data(), capacity);
    return n < 0 ? u"<no room>" : std::u16string(out.data(), static_cast<std::size_t>(n));
}

// The reference result that Decode is held against. The length comes from size(), not from a
// terminator, so embedded NULs survive, and the units are copied out before the QString that owns
// them goes away.
std::u16string QtDecode(const std::string& bytes)
{
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// Writes each unit as four hex digits and a space, so U+00E9 becomes "00E9 ". Comparing these
// strings instead of the units keeps failure messages readable and makes a NUL or a lone surrogate
// visible.
std::string Hex(const std::u16string& units)
{
    std::string out;
    // Four digits, the space and the terminator take six of the eight bytes.
    char unit[8];
    for (char16_t u : units) {
        std::snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(u));
        out += unit;
    }
    return out;
}

// True when every surrogate in the units is half of a pair.
bool SurrogatesPaired(const std::u16string& units)
{
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a low one right behind it, so one in the last position fails
            // as well.
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return false;
            // Steps over the low half just checked. Without this the next round would meet it on
            // its own and reject a good pair such as D83D DE00.
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// One row of the decoder table. The input is a std::string because a row may hold a NUL byte; such
// a row must give its length, since construction from a plain literal stops at the first NUL.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::u16string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* out)
{
    *out << c.name;
}

// Empty on purpose: it only ties the DecodeCase parameter to the TEST_P below.
class Utf8DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8DecodeTest, DecodesAsQtDoesAndNeverLeavesAHalfSurrogate)
{
    const DecodeCase& c = GetParam();
    const std::u16string units = Decode(c.bytes);
    EXPECT_EQ(Hex(units), Hex(c.expected));
    // The table fixes the expected units by hand and this line compares with the Qt in use, so a
    // wrong row and a difference in Qt's decoding can be told apart.
    EXPECT_EQ(Hex(units), Hex(QtDecode(c.bytes))) << "differs from QString::fromUtf8";
    EXPECT_TRUE(SurrogatesPaired(units));
}

// The replacement character. In the rows below each byte of an ill-formed sequence yields one of
// these, so the cut-off E2 82 gives two, not one.
constexpr char16_t R = 0xFFFD;

// Some literals are split, as in "\x98" "A", because a hex escape takes in every hex digit that
// follows and would swallow the letter. The last two rows show that a byte order mark is dropped
// only at the very start; later it stays as U+FEFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8DecodeTest,
    ::testing::Values(
        DecodeCase{"ascii", "RX", u"RX"},
        DecodeCase{"two-byte letter", "\xC3\xA9", u"\u00E9"},
        DecodeCase{"three-byte sign", "\xE2\x82\xAC", u"\u20AC"},
        DecodeCase{"four-byte character", "\xF0\x9F\x98\x80", u"\U0001F600"},
        DecodeCase{"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        DecodeCase{"last before the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
        DecodeCase{"first after the surrogates", "\xEE\x80\x80", u"\uE000"},
        DecodeCase{"nul byte within the count", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        DecodeCase{"overlong two bytes (C0)", "\xC0\xAF", {R, R}},
        DecodeCase{"overlong two bytes (C1)", "\xC1\xBF", {R, R}},
        DecodeCase{"overlong three bytes", "\xE0\x80\xAF", {R, R, R}},
        DecodeCase{"overlong just below U+0800", "\xE0\x9F\xBF", {R, R, R}},
        DecodeCase{"overlong four bytes", "\xF0\x80\x80\xAF", {R, R, R, R}},
        DecodeCase{"overlong just below U+10000", "\xF0\x8F\xBF\xBF", {R, R, R, R}},
        DecodeCase{"high surrogate in UTF-8", "\xED\xA0\x80", {R, R, R}},
        DecodeCase{"low surrogate in UTF-8", "\xED\xBF\xBF", {R, R, R}},
        DecodeCase{"surrogate pair in UTF-8", "\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}},
        DecodeCase{"just above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        DecodeCase{"lead byte F5", "\xF5\x80\x80\x80", {R, R, R, R}},
        DecodeCase{"five-byte form", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
        DecodeCase{"bytes FE and FF", "\xFE\xFF", {R, R}},
        DecodeCase{"two-byte letter cut at the end", "a\xC3", {u'a', R}},
        DecodeCase{"three-byte sign cut at the end", "\xE2\x82", {R, R}},
        DecodeCase{"four-byte character cut before a letter", "\xF0\x9F\x98" "A", {R, R, R, u'A'}},
        DecodeCase{"lone continuation byte", "\x80", {R}},
        DecodeCase{"continuation bytes between letters", "a\x80\xBF" "b", {u'a', R, R, u'b'}},
        DecodeCase{"byte order mark at the start", "\xEF\xBB\xBF" "A", u"A"},
        DecodeCase{"byte order mark later", "A\xEF\xBB\xBF", u"A\uFEFF"}));

// Byte strings from the bytes where UTF-8's rules change, agreeing with Qt's
// decoder on every one: every string of up to two such bytes, and many
// longer ones.
TEST(Utf8DecodeAgreementTest, AgreesWithQtOnStringsOfBoundaryBytes)
{
    // Holds lead bytes and the limits of the second byte, such as 8F/90 after F4 and 9F/A0 after
    // E0 or ED. EF, BB and BF are all present, so the random strings can also form a byte order
    // mark.
    const unsigned char boundary[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBB, 0xBF,
                                      0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF,
                                      0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};
    std::vector<std::string> inputs;
    // Gives 29 single bytes and 29 * 29 = 841 pairs, 870 inputs before the random ones.
    for (unsigned char a : boundary) {
        inputs.push_back(std::string(1, static_cast<char>(a)));
        for (unsigned char b : boundary)
            inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    // The fixed seed gives the same strings on every run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 random(20261222);
    // Both bounds of the distribution are inclusive, hence the - 1.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(boundary) - 1);
    std::uniform_int_distribution<int> length(3, 8);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes;
        for (int n = length(random); n > 0; --n)
            bytes += static_cast<char>(boundary[pick(random)]);
        inputs.push_back(bytes);
    }
    int mismatches = 0;
    for (const std::string& bytes : inputs) {
        const std::u16string units = Decode(bytes);
        // The size check holds the decoder to at most one unit per byte: a four-byte character
        // gives two units and an ill-formed byte gives one. A buffer with as many units as the
        // input has bytes is therefore enough.
        if (units != QtDecode(bytes) || !SurrogatesPaired(units) || units.size() > bytes.size()) {
            // Only the first five mismatches are printed in full; the count checked after the loop
            // covers the rest.
            if (++mismatches <= 5)
                ADD_FAILURE() << "input " << Hex(std::u16string(bytes.begin(), bytes.end())) << "gives "
                              << Hex(units) << "Qt gives " << Hex(QtDecode(bytes));
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << inputs.size() << " inputs";
}

TEST(Utf8DecodeCapacityTest, FailsRatherThanWritePastTheEnd)
{
    // The calls below are told of at most three units, so the fourth is a guard that must keep its
    // 'x'.
    char16_t out[4] = {u'x', u'x', u'x', u'x'};
    // An exact fit succeeds, because no unit is set aside for a terminator.
    EXPECT_EQ(Utf8ToUtf16("abc", 3, out, 3), 3);
    EXPECT_EQ(Utf8ToUtf16("abcd", 4, out, 3), -1);
    EXPECT_EQ(out[3], u'x');
    EXPECT_EQ(Utf8ToUtf16("ab\xF0\x9F\x98\x80", 6, out, 3), -1) << "the pair needs two units";
    EXPECT_EQ(out[3], u'x');
    // Empty input needs no room, so a capacity of zero is a success with count 0, not the -1 of a
    // full buffer.
    EXPECT_EQ(Utf8ToUtf16("", 0, out, 0), 0);
}

// Ill-formed text on the stack path paints exactly what Qt paints for the
// same bytes decoded its own way.
TEST(Utf8DecodeDrawingTest, IllFormedCaptionPaintsAsQtDecodesIt)
{
    // Between the letters stand an encoded surrogate (3 bytes), an overlong form (2) and a value
    // above U+10FFFF (4), so nine replacement characters are painted.
    const std::string bytes = "R\xED\xA0\x80X\xC0\xAF\xF4\x90\x80\x80!";
    QFont font;
    font.setPixelSize(10);
    // Without smoothing there are no blended edge pixels, which suits the exact image comparison
    // at the end.
    font.setStyleStrategy(QFont::NoAntialias);
    const QRect area(0, 0, 120, 16);

    QImage ours(area.size(), QImage::Format_RGB32);
    // A new QImage has undefined pixels, so both images are filled before anything is drawn on
    // them.
    ours.fill(Qt::black);
    {
        QPainter painter(&ours);
        painter.setFont(font);
        CDC dc(&painter);
        dc.SetTextColor(RGB(255, 255, 255));
        // The reference below paints glyphs only, so the CDC must not fill a background behind its
        // text.
        dc.SetBkMode(TRANSPARENT);
        RECT rect{0, 0, area.width(), area.height()};
        EXPECT_GT(dc.DrawText(bytes.c_str(), -1, &rect, DT_SINGLELINE), 0);
    }
    QImage qt(area.size(), QImage::Format_RGB32);
    qt.fill(Qt::black);
    {
        QPainter painter(&qt);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    EXPECT_TRUE(ours == qt);
}

TEST(TextCopyTest, CutsOnCharacterBoundaries)
{
    // `max` counts the terminator and `length` does not. "a\xC3\xA9" is three bytes: with max 3
    // only two are left for text, which would cut the second letter in half, so just "a" is
    // copied; max 4 takes it all.
    struct Case { const char* name; QString text; int max; const char* expected; int length; };
    const Case cases[] = {
        {"fits", QStringLiteral("RX"), 512, "RX", 2},
        {"cut to max - 1", QStringLiteral("abcdef"), 4, "abc", 3},
        {"room for the terminator only", QStringLiteral("abc"), 1, "", 0},
        {"two-byte letter not split", QString::fromUtf8("a\xC3\xA9"), 3, "a", 1},
        {"two-byte letter whole", QString::fromUtf8("a\xC3\xA9"), 4, "a\xC3\xA9", 3},
        {"four-byte character", QString::fromUtf8("\xF0\x9F\x98\x80!"), 6, "\xF0\x9F\x98\x80!", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16];
        // With no zero byte in the buffer beforehand, the terminator that EXPECT_STREQ relies on
        // has to come from CopyUtf8.
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(CopyUtf8(c.text, buffer, c.max), c.length);
        EXPECT_STREQ(buffer, c.expected);
    }
    char untouched = 'X';
    // A size of zero leaves no room even for the terminator, so nothing may be written.
    EXPECT_EQ(CopyUtf8(QStringLiteral("a"), &untouched, 0), 0);
    EXPECT_EQ(untouched, 'X');
}

TEST(TextCopyTest, LoneSurrogatesBecomeReplacementCharacters)
{
    struct Case { const char* name; QString text; const char* expected; };
    // The strings are built from QChar units because decoding UTF-8 would not produce a lone
    // surrogate. Each one becomes the three bytes EF BF BD, and a letter after a high surrogate
    // must survive rather than be taken as its other half.
    const Case cases[] = {
        {"high surrogate alone", QString(QChar(0xD83D)), "\xEF\xBF\xBD"},
        {"low surrogate alone", QString(QChar(0xDE00)), "\xEF\xBF\xBD"},
        {"high surrogate before a letter", QString(QChar(0xD83D)) + QLatin1Char('a'), "\xEF\xBF\xBD" "a"},
        {"pair in the wrong order", QString(QChar(0xDE00)) + QChar(0xD83D), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high surrogate at the end", QStringLiteral("a") + QChar(0xD83D), "a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16];
        EXPECT_EQ(CopyUtf8(c.text, buffer, sizeof buffer), static_cast<int>(std::strlen(c.expected)));
        EXPECT_STREQ(buffer, c.expected);
    }
}

// At every buffer size the copy is the longest whole-character prefix of the
// full text that fits, and nothing past its terminator is written.
TEST(TextCopyTest, EveryBufferSizeGetsTheLongestWholePrefix)
{
    // Characters of one to four bytes, then a lone surrogate that turns into three: 15 bytes in
    // `full`, so `max` runs from 1 to 17 and ends with sizes where everything fits.
    const QString text = QString::fromUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b") + QChar(0xDC00) + QLatin1Char('c');
    const std::string full = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b\xEF\xBF\xBD" "c";
    for (int max = 1; max <= static_cast<int>(full.size()) + 2; ++max) {
        SCOPED_TRACE(max);
        char buffer[32];
        std::memset(buffer, 'X', sizeof buffer);
        // Starts from the bytes left beside the terminator and steps back while the cut would fall
        // on a continuation byte. With max 5 four bytes are allowed, but full[4] is 82, inside the
        // three-byte sign, so the result is 3.
        int expected = std::min(max - 1, static_cast<int>(full.size()));
        while (expected > 0 && expected < static_cast<int>(full.size()) &&
               (static_cast<unsigned char>(full[static_cast<std::size_t>(expected)]) & 0xC0) == 0x80)
            --expected;
        ASSERT_EQ(CopyUtf8(text, buffer, max), expected);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(expected)), full.substr(0, static_cast<std::size_t>(expected)));
        EXPECT_EQ(buffer[expected], '\0');
        // The byte after the terminator must be untouched even when it lies within `max`, as
        // buffer[4] does for max 5.
        EXPECT_EQ(buffer[expected + 1], 'X');
    }
}

} // namespace
