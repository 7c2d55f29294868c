// The web panel's one page (panel.html), built into the program: markup,
// style and script in one file, nothing fetched from elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace server {

// Where the page's style and script elements carry their nonce; the
// served page has the response's own in its place.
inline constexpr std::string_view kPanelNoncePlaceholder = "@NONCE@";

// The page as built in, placeholders and all.
std::string_view PanelPageTemplate();

// The page for one response: the template with `nonce` (letters and
// digits) for each placeholder.
std::string PanelPage(std::string_view nonce);

} // namespace server
