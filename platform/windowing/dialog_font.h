// The dialog font and its base units: what turns a template's dialog units
// into pixels.
#pragma once

#include <QFont>
#include <QSize>

class QPaintDevice;
namespace res {
struct DialogTemplate;
}

// The template's font when it is installed, else a sans-serif face at the
// template's point size (8 when it gives none); drawn without antialiasing
// either way.
QFont DialogFont(const res::DialogTemplate& dialog);

// The font's dialog base units in pixels on the device: width, the average
// advance of the 52 letters A-Z a-z rounded to nearest; height, the font's
// line height. A dialog unit is base width / 4 horizontally, height / 8
// vertically.
QSize DialogBaseUnits(const QFont& font, const QPaintDevice* device);
