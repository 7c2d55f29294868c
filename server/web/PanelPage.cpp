/*
 * Copies the template piece by piece and puts the nonce wherever the placeholder stands.
 */
#include "server/web/PanelPage.h"

namespace server {

std::string PanelPage(std::string_view nonce)
{
    const std::string_view page = PanelPageTemplate();
    std::string served;
    served.reserve(page.size() + 4 * nonce.size());
    std::size_t from = 0;
    for (std::size_t at = page.find(kPanelNoncePlaceholder); at != std::string_view::npos;
         at = page.find(kPanelNoncePlaceholder, from)) {
        served.append(page.substr(from, at - from));
        served.append(nonce);
        // The search goes on behind the placeholder, so inserted text is never searched.
        from = at + kPanelNoncePlaceholder.size();
    }
    served.append(page.substr(from));
    return served;
}

} // namespace server
