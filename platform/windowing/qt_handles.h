// How the windowing layer's handles stand for Qt objects: a window handle
// is its widget. For the layer itself, its tests and the benchmarks; the
// program's own code (panel, app) never looks behind a handle.
#pragma once

#include "platform/windowing/windef.h"

class QWidget;

// The same pointer as the other type; null stays null.
inline HWND HandleFromWidget(QWidget* widget) { return reinterpret_cast<HWND>(widget); }
inline QWidget* WidgetFromHandle(HWND window) { return reinterpret_cast<QWidget*>(window); }
