// A hook for measurements: the moment a dialog is first on the screen.
#pragma once

#include <functional>

#include "platform/windowing/windef.h"

// Called once, after a dialog window's first paint, with the dialog's
// handle. Installed by benchmarks only; returns the hook it replaces
// (empty when there was none).
using FirstPaintHook = std::function<void(HWND dialog)>;
FirstPaintHook SetFirstPaintHook(FirstPaintHook hook);
