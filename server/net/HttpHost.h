// What an HTTP request's Host field (or a request target in absolute form)
// names, for the front ends that speak HTTP: the flrig port and the web
// panel. Both refuse a request on a loopback address that names another
// host, which is what a web page does that had its own name point at this
// machine (DNS rebinding).
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace server {

// 127.0.0.0/8, ::1, and IPv4 loopback addresses in IPv6 form.
bool IsLoopback(const boost::asio::ip::address& address);

// ASCII letters compared without their case.
bool EqualNoCase(std::string_view a, std::string_view b);

// Without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// The host of a Host field without its port: "127.0.0.1:12345" and
// "[::1]:12345" give "127.0.0.1" and "::1"; an IPv6 address without
// brackets, which can carry no port, is taken whole. Nothing when what
// follows the host is not a port ("[::1]evil.example", "localhost:x"), so
// that such a field names no host of ours.
std::optional<std::string_view> HostPart(std::string_view value);

// The host and port of a request target in absolute form
// ("http://127.0.0.1:12345/RPC2"), which a server must take in place of
// Host; nothing for the usual origin form ("/RPC2").
std::optional<std::string_view> AbsoluteTargetAuthority(std::string_view target);

// Whether the host names this machine's loopback: "localhost" itself (any
// letter case), or a loopback literal. Not a name below it
// ("x.localhost") or one with a final dot: those may be looked up in the
// DNS, which a web page's owner can answer.
bool NamesThisMachine(std::string_view host);

} // namespace server
