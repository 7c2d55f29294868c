// Numbers and durations in the server's text: the options, the addresses,
// the rigctld and XML-RPC values, and the log.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace server {

// The whole text as an integer of type T: decimal digits, led by '-' for a
// signed T only. None for an empty text, a blank, a '+', anything after the
// digits, or a value outside T.
template <std::integral T>
std::optional<T> ParseInteger(std::string_view text)
{
    T value{};
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || last != end)
        return std::nullopt;
    return value;
}

// A duration for a log line or a message: "10 s" for whole seconds, "150 ms"
// for whole milliseconds, "0.4 ms" (a tenth of one) otherwise.
std::string DurationText(std::chrono::nanoseconds length);

} // namespace server
