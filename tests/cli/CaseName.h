// Test names from the situations of a table of cases: "rx answered with
// state byte S" becomes RxAnsweredWithStateByteS.
#pragma once

#include <cctype>
#include <ostream>
#include <string>

namespace clitest {

inline std::string CaseName(const char* situation)
{
    std::string name;
    bool upper = true;
    for (const char* p = situation; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c)) {
            name += upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

// Lets GoogleTest name a failing row by its situation instead of dumping
// its bytes.
#define CLITEST_PRINTS_SITUATION(CaseType) \
    [[maybe_unused]] inline void PrintTo(const CaseType& c, std::ostream* os) { *os << c.situation; }

} // namespace clitest
