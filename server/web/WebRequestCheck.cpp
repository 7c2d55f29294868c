/*
 * Decides whether a request to the panel may be served, and reads its Host and cookies. The fields
 * are walked one by one rather than looked up, so that repeated ones are noticed. The host and
 * cookie returned are views into the request's header, good only while it lives.
 */
#include "server/web/WebRequestCheck.h"

#include <boost/beast/http/field.hpp>

#include "server/net/HttpHost.h"

namespace server {

namespace http = boost::beast::http;

namespace {

std::string_view View(boost::beast::string_view text)
{
    return {text.data(), text.size()};
}

// Outside input in a log line: short, whatever the client sent.
std::string Quoted(std::string_view value)
{
    constexpr std::size_t kShown = 80;
    // A value of 100 characters shows its first 80 and then "...".
    return "\"" + std::string(value.substr(0, kShown)) + (value.size() > kShown ? "...\"" : "\"");
}

// Whether the host part of a Host field or target names this machine.
bool Local(std::string_view named)
{
    const std::optional<std::string_view> part = HostPart(named);
    return part && NamesThisMachine(*part);
}

// Whether the field has the form of a host and port at all.
bool HostLike(std::string_view named)
{
    const std::optional<std::string_view> part = HostPart(named);
    return part && !part->empty();
}

} // namespace

std::optional<WebRefusal> WhyWebRequestRefused(const http::request_header<>& header, bool remote)
{
    int hosts = 0;
    int origins = 0;
    std::string_view host;
    std::string_view origin;
    for (const auto& field : header) {
        if (field.name() == http::field::host) {
            ++hosts;
            host = TrimBlanks(View(field.value()));
        } else if (field.name() == http::field::origin) {
            ++origins;
            origin = TrimBlanks(View(field.value()));
        }
    }
    // The counts are settled before `host` is used: with two Host fields it would hold the later
    // one.
    if (hosts == 0)
        return WebRefusal{"request without Host", {}};
    if (hosts > 1)
        return WebRefusal{"request with more than one Host", {}};
    // With `remote` only the form is checked; otherwise the name must also be this machine's.
    if (!HostLike(host) || (!remote && !Local(host)))
        return WebRefusal{"request for another host", "Host " + Quoted(host)};
    // Checked by itself: it need not equal the Host field.
    if (const std::optional<std::string_view> authority = AbsoluteTargetAuthority(View(header.target()));
        authority && (!HostLike(*authority) || (!remote && !Local(*authority))))
        return WebRefusal{"request for another host", "target " + Quoted(View(header.target()))};
    if (origins > 1)
        return WebRefusal{"request with more than one Origin", {}};
    if (origins == 1) {
        constexpr std::string_view kScheme = "http://";
        // The length is compared first, because substr throws when it starts past the end, as with
        // an Origin of "null". A Host of localhost:8080 (14 characters) needs an Origin of 7 + 14
        // = 21.
        const bool same = origin.size() == kScheme.size() + host.size() &&
                          EqualNoCase(origin.substr(0, kScheme.size()), kScheme) &&
                          EqualNoCase(origin.substr(kScheme.size()), host);
        if (!same)
            return WebRefusal{"request from another origin", "Origin " + Quoted(origin) + ", Host " + Quoted(host)};
    }
    return std::nullopt;
}

std::string_view RequestHost(const http::request_header<>& header)
{
    std::string_view host;
    int hosts = 0;
    for (const auto& field : header)
        if (field.name() == http::field::host) {
            ++hosts;
            host = TrimBlanks(View(field.value()));
        }
    return hosts == 1 ? host : std::string_view();
}

std::optional<std::string_view> RequestCookie(const http::request_header<>& header, std::string_view name)
{
    for (const auto& field : header) {
        if (field.name() != http::field::cookie)
            continue;
        std::string_view rest = View(field.value());
        // For "a=1; b=2" and the name "b", the first pair is "a=1" and the rest " b=2", which
        // gives "2". The first match wins.
        while (!rest.empty()) {
            const std::size_t end = rest.find(';');
            std::string_view pair = TrimBlanks(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            // Only the first '=' divides, so a value may hold more of them.
            const std::size_t equals = pair.find('=');
            if (equals != std::string_view::npos && TrimBlanks(pair.substr(0, equals)) == name)
                return TrimBlanks(pair.substr(equals + 1));
        }
    }
    return std::nullopt;
}

} // namespace server
