// GoogleTest parameter names from the situations of a table of cases, so
// that a failing row is named by what it shows.
#pragma once

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

enum class NameStyle {
    Joined,      // "rx answered with state byte S" -> RxAnsweredWithStateByteS
    Underscored, // "reply of two bytes" -> reply_of_two_bytes
};

// The situation with every character that GoogleTest does not allow in a
// name dropped (Joined, each word then capitalised) or replaced by '_'.
inline std::string CaseName(std::string_view situation, NameStyle style = NameStyle::Joined)
{
    std::string name;
    bool upper = true;
    for (const char ch : situation) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool allowed = std::isalnum(c) != 0;
        if (style == NameStyle::Underscored) {
            name += allowed ? ch : '_';
        } else if (allowed) {
            name += upper ? static_cast<char>(std::toupper(c)) : ch;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P over cases that have a
// `situation`.
struct SituationName {
    NameStyle style = NameStyle::Joined;

    template <typename Info>
    std::string operator()(const Info& info) const
    {
        return CaseName(info.param.situation, style);
    }
};

} // namespace testsupport

// Lets GoogleTest name a failing row by its situation instead of dumping
// its bytes.
#define TESTSUPPORT_PRINTS_SITUATION(CaseType) \
    [[maybe_unused]] inline void PrintTo(const CaseType& c, std::ostream* os) { *os << c.situation; }
