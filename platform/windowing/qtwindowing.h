// The Qt side of the windowing layer, for the layer itself, its tests and
// the benchmarks: how handles map to widgets, the dialog font and its base
// units, icons as images, and the Qt message box. The program's own code
// (panel, app) never includes this.
#pragma once

#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>

#include "platform/common/msgbox.h"
#include "platform/windowing/windef.h"

class QPaintDevice;
class QWidget;
namespace res {
struct DialogTemplate;
}

// A window handle stands for its widget.
inline HWND HandleFromWidget(QWidget* widget) { return reinterpret_cast<HWND>(widget); }
inline QWidget* WidgetFromHandle(HWND window) { return reinterpret_cast<QWidget*>(window); }

// The control of the dialog with the template id, or null.
QWidget* DialogControl(HWND dialog, int id);

// The template id of a control that a dialog created; 0 for other widgets.
int ControlId(const QWidget* control);

// The text as UTF-8 into the buffer, cut to maxCount - 1 bytes without
// splitting a character, and terminated; returns the bytes written before
// the terminator. Allocates nothing. 0 (nothing written) when maxCount < 1.
int CopyUtf8(const QString& text, char* buffer, int maxCount);

// The template's font when it is installed, else a sans-serif face at the
// template's point size; drawn without antialiasing either way.
QFont DialogFont(const res::DialogTemplate& dialog);

// The font's dialog base units in pixels on the device: width, the average
// advance of the 52 letters A-Z a-z rounded to nearest; height, the font's
// line height. A dialog unit is base width / 4 horizontally, height / 8
// vertically.
QSize DialogBaseUnits(const QFont& font, const QPaintDevice* device);

// The icon's image as loaded (its full resolution, transparent where the
// icon's mask is); a null image for a null icon.
QImage IconImage(HICON icon);

// The message box sink of the windowed program: a QMessageBox with the
// warning icon and one OK button, window-modal to the application's main
// window (application-modal when there is none), captioned with the
// application name. Returns IDOK when closed.
MessageBoxSink QtMessageBoxSink();

// Called once, after a dialog window's first paint, with the dialog's
// handle. Installed by measurements only; returns the hook it replaces.
using FirstPaintHook = std::function<void(HWND dialog)>;
FirstPaintHook SetFirstPaintHook(FirstPaintHook hook);
