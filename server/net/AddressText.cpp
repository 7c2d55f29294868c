/*
 * Reads "address:port" texts from their parts and writes endpoints back in the same form. Both
 * parsers split the text first, then judge the host by its shape (brackets mean IPv6, digits and
 * dots alone mean IPv4), and check the port last. They differ in the rest: an address to listen on
 * must be numeric and may have port 0, while a host to reach may be a name and needs a real port.
 * The first check that fails writes its reason to `why` and ends the parse; on success `why` is
 * left untouched.
 */
#include "server/net/AddressText.h"

#include <algorithm>
#include <cctype>

#include "server/app/Text.h"

namespace server {

namespace {

namespace ip = boost::asio::ip;

constexpr const char* kBracketHint = "an IPv6 address goes in brackets, e.g. [::1]:4532";

// Both parts are views into the text given to SplitAtPort, which must outlive them.
struct Split {
    std::string_view host;
    std::string_view port;
    bool bracketed = false;
};

// Takes "host:port" or "[v6]:port" apart; the parts are not checked yet.
std::optional<Split> SplitAtPort(std::string_view text, std::string& why)
{
    Split split;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            why = "no closing ']' after the IPv6 address";
            return std::nullopt;
        }
        // The brackets are dropped here: "[::1]:4532" gives host "::1" and port "4532".
        split.host = text.substr(1, close - 1);
        split.bracketed = true;
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) {
            why = "no port after the address (expected [ADDR]:PORT)";
            return std::nullopt;
        }
        if (rest[0] != ':') {
            why = "expected ':' and a port after ']'";
            return std::nullopt;
        }
        split.port = rest.substr(1);
    } else {
        // Splitting at the last colon lets an unbracketed IPv6 address be recognised: "::1:4532"
        // gives host "::1", whose remaining colons bring the hint about brackets.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            why = "no port after the address (expected ADDR:PORT)";
            return std::nullopt;
        }
        split.host = text.substr(0, colon);
        split.port = text.substr(colon + 1);
        if (split.host.find(':') != std::string_view::npos) {
            why = kBracketHint;
            return std::nullopt;
        }
    }
    if (split.host.empty()) {
        why = "no address before the port";
        return std::nullopt;
    }
    return split;
}

// `lowest` is 0 where the system may choose the port and 1 where a port must be named. With 1, "0"
// is refused as "invalid port '0' (expected 1 ... 65535)".
std::optional<std::uint16_t> ReadPort(std::string_view text, unsigned lowest, std::string& why)
{
    const std::optional<std::uint16_t> value = ParseInteger<std::uint16_t>(text);
    if (!value || *value < lowest) {
        why = "invalid port '" + std::string(text) + "' (expected " + std::to_string(lowest) + " ... 65535)";
        return std::nullopt;
    }
    return value;
}

std::optional<ip::address> ReadV6(std::string_view text, std::string& why)
{
    boost::system::error_code error;
    const ip::address_v6 address = ip::make_address_v6(std::string(text), error);
    if (error) {
        why = "'" + std::string(text) + "' is not an IPv6 address";
        return std::nullopt;
    }
    return ip::address(address);
}

std::optional<ip::address> ReadV4(std::string_view text, std::string& why)
{
    boost::system::error_code error;
    const ip::address_v4 address = ip::make_address_v4(std::string(text), error);
    if (error) {
        why = "'" + std::string(text) + "' is not an IPv4 address";
        return std::nullopt;
    }
    return ip::address(address);
}

// Decides by shape alone, so a mistyped "127.0.1" is reported as a bad IPv4 address and not taken
// for a host name. An empty text would pass, but SplitAtPort has already refused an empty host.
bool OnlyDigitsAndDots(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// A name as DNS allows it: labels of letters, digits and '-', 1 to 63
// characters each, none beginning or ending with '-', at most 253
// characters in all; a final '.' is allowed.
bool IsHostName(std::string_view name)
{
    if (name.ends_with('.'))
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    // The bound includes name.size() so that an empty last label is seen: "a.." loses one dot and
    // becomes "a.", whose second label starts at 2, the size, and is refused as empty. After a
    // last label that is not empty, start is size + 1 and the loop ends.
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label)
            if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-')
                return false;
        start = dot + 1;
    }
    return true;
}

} // namespace

// Gives nothing when the host is a name; no lookup is made.
std::optional<ip::address> HostPort::Address() const
{
    boost::system::error_code error;
    const ip::address address = ip::make_address(host, error);
    if (error)
        return std::nullopt;
    return address;
}

std::string HostPort::Text() const
{
    // The host is stored without brackets, and only an IPv6 address contains a colon, so the colon
    // tells when to put them back.
    const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return shown + ":" + std::to_string(port);
}

std::optional<ip::tcp::endpoint> ParseListenAddress(std::string_view text, std::string& why)
{
    const std::optional<Split> split = SplitAtPort(text, why);
    if (!split)
        return std::nullopt;
    std::optional<ip::address> address;
    if (split->bracketed) {
        address = ReadV6(split->host, why);
    } else if (OnlyDigitsAndDots(split->host)) {
        address = ReadV4(split->host, why);
    } else {
        why = "'" + std::string(split->host) + "' is not a numeric address (e.g. 127.0.0.1 or [::1])";
        return std::nullopt;
    }
    if (!address)
        return std::nullopt;
    const std::optional<std::uint16_t> port = ReadPort(split->port, 0, why);
    if (!port)
        return std::nullopt;
    // An IPv6 socket takes IPv6 only (so that "::" and "0.0.0.0" can both be
    // had), and such a socket cannot be bound to an IPv4 address written as
    // IPv6: the IPv4 form says the same and works.
    if (address->is_v6() && address->to_v6().is_v4_mapped()) {
        why = "'" + address->to_string() + "' is an IPv4 address in IPv6 form, which cannot be listened on; write " +
              ip::make_address_v4(ip::v4_mapped, address->to_v6()).to_string() + ":" + std::string(split->port) +
              " instead";
        return std::nullopt;
    }
    return ip::tcp::endpoint(*address, *port);
}

std::optional<HostPort> ParseHostPort(std::string_view text, std::string& why)
{
    const std::optional<Split> split = SplitAtPort(text, why);
    if (!split)
        return std::nullopt;
    if (split->bracketed) {
        // The address is read only to check it; the result keeps the host as it was written,
        // without brackets.
        if (!ReadV6(split->host, why))
            return std::nullopt;
    } else if (OnlyDigitsAndDots(split->host)) {
        if (!ReadV4(split->host, why))
            return std::nullopt;
    } else if (!IsHostName(split->host)) {
        why = "'" + std::string(split->host) + "' is not a host name or address";
        return std::nullopt;
    }
    const std::optional<std::uint16_t> port = ReadPort(split->port, 1, why);
    if (!port)
        return std::nullopt;
    return HostPort{std::string(split->host), *port};
}

std::string EndpointText(const ip::tcp::endpoint& endpoint)
{
    ip::address address = endpoint.address();
    // An IPv4 peer on an IPv6 socket is the IPv4 address it is.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    const std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return shown + ":" + std::to_string(endpoint.port());
}

} // namespace server
