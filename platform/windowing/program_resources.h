// The program's resources as the windowing layer finds them by id: dialog
// templates for CDialog and icon images for LoadIcon. This is the one place
// where the layer reaches into the program's resource data in res/;
// everything else in the layer knows only the formats
// (dialog_template_format.h, icon_format.h) and is handed the records found
// here. (The help file's install paths, which the build configures, are
// read where the help is looked for, in winapp.cpp.)
#pragma once

#include "platform/windowing/dialog_template_format.h"
#include "platform/windowing/icon_format.h"

// The program's dialog template with the resource id; null when it has
// none. The record lives as long as the program.
const res::DialogTemplate* FindDialogResource(int id);

// The program's icon image with the resource id; null when it has none.
// The record lives as long as the program.
const res::IconImage* FindIconResource(int id);
