/*
 * Writes a duration in the coarsest unit that divides it exactly, else rounded.
 */
#include "server/app/Text.h"

#include <cstdio>

namespace server {

std::string DurationText(std::chrono::nanoseconds length)
{
    using namespace std::chrono;
    // Zero is kept out here, so it reads "0 ms"; 1500 ms fails too.
    if (length != nanoseconds::zero() && length % seconds(1) == nanoseconds::zero())
        return std::to_string(duration_cast<seconds>(length).count()) + " s";
    if (length % milliseconds(1) == nanoseconds::zero())
        return std::to_string(duration_cast<milliseconds>(length).count()) + " ms";
    char text[32];
    // Rounded: 40 microseconds reads "0.0 ms".
    std::snprintf(text, sizeof text, "%.1f ms", duration<double, std::milli>(length).count());
    return text;
}

} // namespace server
