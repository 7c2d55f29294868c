// The windowing layer as the program's window and application code uses
// it: application, windows, dialogs, buttons, drawing, message boxes.
#pragma once

#include "platform/afxstring.h"
#include "platform/brush.h"
#include "platform/button.h"
#include "platform/cmdtarget.h"
#include "platform/dataexchange.h"
#include "platform/dc.h"
#include "platform/dialog.h"
#include "platform/msgbox.h"
#include "platform/paintdc.h"
#include "platform/pen.h"
#include "platform/windef.h"
#include "platform/wingdi.h"
#include "platform/winapp.h"
#include "platform/winuser.h"
#include "platform/wintypes.h"
#include "platform/waitcursor.h"
#include "platform/wnd.h"
