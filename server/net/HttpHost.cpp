/*
 * Finds out which host an HTTP request names and whether it is this machine's loopback. The
 * authority of an absolute target may still carry a port, so it has the form HostPart takes; the
 * bare host it yields is what NamesThisMachine expects. The returned views point into the caller's
 * text, which must outlive them.
 */
#include "server/net/HttpHost.h"

#include <algorithm>
#include <string>

namespace server {

namespace asio = boost::asio;

bool IsLoopback(const asio::ip::address& address)
{
    if (address.is_v4())
        return (address.to_v4().to_uint() >> 24) == 127;
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_loopback())
        return true;
    // The conversion throws for an address that is not mapped, so the test before it must stay
    // first.
    return v6.is_v4_mapped() && (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view TrimBlanks(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string_view> HostPart(std::string_view value)
{
    // Checks the form only: a lone ":" passes, and the number's range is not looked at.
    const auto isPort = [](std::string_view rest) {
        return rest.empty() || (rest.front() == ':' && std::all_of(rest.begin() + 1, rest.end(), [](char c) {
                                    return c >= '0' && c <= '9';
                                }));
    };
    value = TrimBlanks(value);
    if (!value.empty() && value.front() == '[') {
        const std::size_t end = value.find(']');
        if (end == std::string_view::npos || !isPort(value.substr(end + 1)))
            return std::nullopt;
        // In "[::1]:12345" the bracket closes at index 4, so 3 characters from index 1 give "::1".
        return value.substr(1, end - 1);
    }
    // Exactly one colon separates host and port; two or more mean an IPv6 address without
    // brackets, returned whole below.
    if (std::count(value.begin(), value.end(), ':') == 1) {
        const std::size_t colon = value.find(':');
        if (!isPort(value.substr(colon)))
            return std::nullopt;
        return value.substr(0, colon);
    }
    return value;
}

std::optional<std::string_view> AbsoluteTargetAuthority(std::string_view target)
{
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (target.size() >= scheme.size() && EqualNoCase(target.substr(0, scheme.size()), scheme)) {
            std::string_view authority = target.substr(scheme.size());
            authority = authority.substr(0, authority.find_first_of("/?#"));
            if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
                authority.remove_prefix(at + 1);
            return authority;
        }
    }
    return std::nullopt;
}

bool NamesThisMachine(std::string_view host)
{
    if (EqualNoCase(host, "localhost"))
        return true;
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(host), error);
    return !error && IsLoopback(address);
}

} // namespace server
