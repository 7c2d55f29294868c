// The web panel's token: what a browser must show before the panel gives
// it the station's state or takes its commands, on a listener that is not
// loopback. It lives in a file of its own, readable by its owner alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server {

inline constexpr std::size_t kShortestWebToken = 16;
inline constexpr std::size_t kLongestWebToken = 1024;

// $XDG_CONFIG_HOME/zorvane/web-token (~/.config/zorvane/web-token when
// XDG_CONFIG_HOME is unset or not absolute), beside the ports directory;
// empty when no configuration directory is known.
std::string DefaultWebTokenPath();

// Whether the text can be a token: kShortestWebToken ... kLongestWebToken
// characters, each a letter, a digit or one of "-._": what a form sends
// and a cookie holds as it is (a form would send "~" as "%7E").
bool IsWebToken(std::string_view text);

struct WebTokenFile {
    std::string token;
    bool created = false; // made now, the file was missing
};

// Reads the token from the file: its first line, without the line end
// and the blanks around it. A missing file is made, with the directory it
// is in (mode 0700) when that is missing too, mode 0600, holding 32 random
// bytes (getrandom) as 64 hexadecimal digits and a line end. Refused, with
// the reason in *error (naming the path, never the token): a file that is
// not a regular one, is not owned by this user, or that the group or
// others may read or write (mode & 077), and one whose token is not
// IsWebToken.
std::optional<WebTokenFile> LoadWebToken(const std::string& path, std::string* error);

// `bytes` random bytes (getrandom) as twice as many hexadecimal digits;
// nothing, with the reason in *error, when the system has none to give.
std::optional<std::string> RandomHex(std::size_t bytes, std::string* error);

// Whether two texts are equal, in a time that depends on their lengths
// only, not on where they first differ.
bool SameToken(std::string_view a, std::string_view b);

} // namespace server
