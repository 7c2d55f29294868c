// The server's one reading of whole integers and one writing of durations.
#include "server/app/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using server::DurationText;
using server::ParseInteger;

TEST(Text, ParsesTheWholeTextAsAnInteger)
{
    struct Case {
        const char* text;
        // nullopt stands for refused text, which keeps a refusal distinct from a parsed 0.
        std::optional<long long> value;
    };
    // The whole text must be a number: "12abc" gives nothing, not 12. Leading zeros stay decimal,
    // and the twenty-digit value exceeds long long, so it is refused, not clamped.
    for (const Case& c : {Case{"0", 0}, Case{"14074000", 14074000}, Case{"-1", -1}, Case{"007", 7},
                          Case{"", std::nullopt}, Case{"+1", std::nullopt}, Case{" 1", std::nullopt},
                          Case{"1 ", std::nullopt}, Case{"1.5", std::nullopt}, Case{"12abc", std::nullopt},
                          Case{"-", std::nullopt}, Case{"99999999999999999999", std::nullopt}})
        EXPECT_EQ(ParseInteger<long long>(c.text), c.value) << '"' << c.text << '"';
}

TEST(Text, KeepsAnIntegerWithinItsType)
{
    EXPECT_EQ(ParseInteger<std::uint16_t>("65535"), std::optional<std::uint16_t>(65535));
    // One past the largest 16-bit value; wrapping would give 0.
    EXPECT_EQ(ParseInteger<std::uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(ParseInteger<unsigned>("-1"), std::nullopt); // no sign for an unsigned type
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would not be an int expression.
    EXPECT_EQ(ParseInteger<int>("-2147483648"), std::optional<int>(-2147483647 - 1));
    EXPECT_EQ(ParseInteger<int>("2147483648"), std::nullopt);
}

TEST(Text, WritesADurationInItsLargestWholeUnit)
{
    EXPECT_EQ(DurationText(10s), "10 s");
    EXPECT_EQ(DurationText(2000ms), "2 s");
    EXPECT_EQ(DurationText(150ms), "150 ms");
    // Not a whole number of seconds, so it stays in milliseconds, unlike 2000 ms above.
    EXPECT_EQ(DurationText(1500ms), "1500 ms");
    // Zero would also divide evenly into seconds, yet milliseconds are expected.
    EXPECT_EQ(DurationText(0ms), "0 ms");
    EXPECT_EQ(DurationText(400us), "0.4 ms");
    // 152.345 ms keeps one decimal; rounding and truncating both give 152.3, so this case does not
    // tell them apart.
    EXPECT_EQ(DurationText(152'345us), "152.3 ms");
}

} // namespace
