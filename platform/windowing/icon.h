// Icons loaded from the program's resources.
#pragma once

#include "platform/windowing/windef.h"

// The icon with the resource id, built once from its image and shared: the
// same handle for every call, never freed. Null when there is no such icon.
HICON LoadIconResource(int id);
