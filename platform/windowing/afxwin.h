// The windowing layer as the program's window and application code uses
// it: application, windows, dialogs, buttons, drawing, message boxes.
#pragma once

#include "platform/common/afxstring.h"
#include "platform/windowing/brush.h"
#include "platform/windowing/button.h"
#include "platform/windowing/cmdtarget.h"
#include "platform/windowing/dataexchange.h"
#include "platform/windowing/dc.h"
#include "platform/windowing/dialog.h"
#include "platform/common/msgbox.h"
#include "platform/windowing/paintdc.h"
#include "platform/windowing/pen.h"
#include "platform/windowing/windef.h"
#include "platform/windowing/wingdi.h"
#include "platform/windowing/winapp.h"
#include "platform/windowing/winuser.h"
#include "platform/common/wintypes.h"
#include "platform/windowing/waitcursor.h"
#include "platform/windowing/wnd.h"
