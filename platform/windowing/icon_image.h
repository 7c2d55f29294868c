// An icon handle's picture, for drawing it and for the window icon.
#pragma once

#include <QImage>

#include "platform/windowing/windef.h"

// The icon's image as loaded (its full resolution, transparent where the
// icon's mask is); a null image for a null icon.
QImage IconImage(HICON icon);
