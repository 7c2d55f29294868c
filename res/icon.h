// The application icon (IDI_PANEL, and the unused group IDI_PANEL_SPARE
// holding the same image): one 64 x 64 image at 256 colours, in the
// platform's icon format.
#pragma once

#include "platform/windowing/icon_format.h"

namespace res {

// The image of icon resource 128 or 130; null for any other id. The data is
// constant and lives as long as the program.
const IconImage* FindIcon(int id);

}  // namespace res
