// AfxMessageBox: how the program tells the user of a failure.
//
// The box itself is a sink that the program installs at start: the dialog
// installs a Qt message box (modal to the main window, warning icon, one OK
// button, captioned with the application name); console programs install
// one that writes the text to standard error. Until a sink is installed the
// text goes to standard error as "<program>: <text>", so nothing is lost.
#pragma once

#include <functional>

#include "platform/common/button_ids.h"
#include "platform/common/wintypes.h"

inline constexpr UINT MB_OK = 0x00000000;
inline constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;

// Shows the text and returns when the user has closed the box; returns the
// button that closed it (IDOK for the one-button box).
int AfxMessageBox(LPCTSTR text, UINT type = MB_OK, UINT helpId = 0);

// Receives the text and the box type with MB_ICONWARNING already added.
using MessageBoxSink = std::function<int(LPCTSTR text, UINT type)>;

// Installs the sink and returns the one it replaces (empty for the default).
MessageBoxSink SetMessageBoxSink(MessageBoxSink sink);

// The sink for console programs: "<prefix><text>\n" on standard error, the
// text through Printable (a text may carry a device path or a name from
// outside).
MessageBoxSink StderrMessageBoxSink(const char* prefix);
