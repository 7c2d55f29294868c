// The program's dialog templates, as data in the platform's template format.
#pragma once

#include "platform/windowing/dialog_template_format.h"

namespace res {

// The template with this resource id (IDD_PANEL), or null if there is none.
// The data is constant and lives as long as the program.
const DialogTemplate* FindDialogTemplate(int id);

}  // namespace res
