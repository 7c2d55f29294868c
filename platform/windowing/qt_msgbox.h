// The message box of the windowed program, installed by AfxWinMain.
#pragma once

#include "platform/common/msgbox.h"

// A sink that shows a QMessageBox with the warning icon and one OK button,
// window-modal to the application's main window (application-modal when
// there is none), captioned with the application name, the text shown as
// plain text. Returns IDOK when the box is closed.
MessageBoxSink QtMessageBoxSink();
