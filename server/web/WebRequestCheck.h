// The checks every request to the web panel passes before anything of it
// is done, WebSocket upgrades included: a page in the operator's browser
// from anywhere else must not reach the panel, since the panel keys a
// transmitter.
//
//   - Host: exactly one. On a loopback listener its host part must name
//     this machine's loopback ("localhost" in any letter case, a 127.0.0.0/8
//     literal, [::1]): a page that had its own name point at 127.0.0.1
//     (DNS rebinding) still names itself there. Through "ssh -L" it is
//     "localhost:PORT" with the tunnel's port, which any port passes. On a
//     listener the panel treats as remote any name passes (the station may
//     be reached by any of its names or addresses): there the token
//     guards it, which a rebound page has no cookie for.
//   - A request target in absolute form names its host as Host does, and
//     is checked alike.
//   - Origin, when there is one, on any request: exactly one, and equal to
//     "http://" and the Host field (letter case aside). A browser sends
//     one with every WebSocket upgrade and every POST; a page elsewhere
//     cannot make it name this panel.
//   - An upgrade without Origin is taken: it comes from no browser, so not
//     from a web page, but from a program on a machine that --allow
//     admits, as a rigctl client is; a POST without Origin alike (a
//     browser of old sends the token form so, which does no harm).
// Refused requests are answered 403 and their connection ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace server {

struct WebRefusal {
    std::string_view why; // a fixed text: the refusal log counts by it
    std::string detail;   // what the request said, for the log line
};

// Why the request is refused, or nothing. `remote`: the listener is not
// on loopback, or is treated as if it were not.
std::optional<WebRefusal> WhyWebRequestRefused(const boost::beast::http::request_header<>& header, bool remote);

// The request's one Host field, trimmed; empty when it has none or more
// than one (WhyWebRequestRefused refuses those).
std::string_view RequestHost(const boost::beast::http::request_header<>& header);

// The value of one cookie of the request (its Cookie fields, "a=1; b=2"),
// or nothing when it has none of that name.
std::optional<std::string_view> RequestCookie(const boost::beast::http::request_header<>& header,
                                              std::string_view name);

} // namespace server
