// The Qt application that widget tests run in: one QApplication for the
// whole test program, on the platform the test's environment names (the
// offscreen one), with a private HOME, configuration and runtime folder
// that are removed at the end.
#pragma once

#include <QPalette>

namespace testsupport {

// A palette with a distinct, known colour in each role the button colours
// come from, so every ring of a frame can be told apart.
QPalette DistinctPalette(int variant);

} // namespace testsupport
