// Window messages, owner-draw records, system colours and metrics, and the
// few free window and drawing calls of the windowing layer.
#pragma once

#include "platform/windowing/windef.h"
#include "platform/windowing/wingdi.h"

// Messages.
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_ICONERASEBKGND = 0x0027;
inline constexpr UINT WM_DRAWITEM = 0x002B;
inline constexpr UINT WM_QUERYDRAGICON = 0x0037;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113; // wParam: the timer's id

// Notification codes in the high word of WM_COMMAND's wParam.
inline constexpr UINT CN_COMMAND = 0;  // a menu or accelerator command
inline constexpr UINT BN_CLICKED = 0;

// The framework's help command, issued for F1.
inline constexpr UINT ID_HELP = 0xE146;

// WM_SETICON's wParam.
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// Owner-draw records.
inline constexpr UINT ODT_BUTTON = 4;
inline constexpr UINT ODA_DRAWENTIRE = 0x0001;
inline constexpr UINT ODA_SELECT = 0x0002;
inline constexpr UINT ODA_FOCUS = 0x0004;
inline constexpr UINT ODS_SELECTED = 0x0001;
inline constexpr UINT ODS_DISABLED = 0x0004;
inline constexpr UINT ODS_FOCUS = 0x0010;
inline constexpr UINT ODS_DEFAULT = 0x0020;

struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
};
using LPDRAWITEMSTRUCT = DRAWITEMSTRUCT*;

// System colours, read from the application palette.
inline constexpr int COLOR_BTNFACE = 15;       // QPalette::Button
inline constexpr int COLOR_BTNSHADOW = 16;     // QPalette::Dark
inline constexpr int COLOR_BTNTEXT = 18;       // QPalette::ButtonText
inline constexpr int COLOR_BTNHIGHLIGHT = 20;  // QPalette::Light
inline constexpr int COLOR_3DDKSHADOW = 21;    // QPalette::Shadow
inline constexpr int COLOR_3DLIGHT = 22;       // QPalette::Midlight

// The colour the application palette holds now for that element (active
// group); black for an element not listed above.
DWORD GetSysColor(int index);

// System metrics.
inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;

// 32 for the icon width and height; 0 for any other index.
int GetSystemMetrics(int index);

// Asks for the window to be repainted soon; the whole window when rect is
// null. The background is never erased first here: every paint of our
// widgets starts from their own background. FALSE for a null window.
BOOL InvalidateRect(HWND window, LPCRECT rect, BOOL erase);

// Fills the rectangle, right column and bottom row excluded, with the brush;
// FALSE (nothing drawn) for a null device context or brush.
int FillRect(HDC dc, LPCRECT rect, HBRUSH brush);

// The dotted focus mark on the rectangle's outermost pixels, drawn by
// inverting every other pixel: drawing it twice removes it again.
BOOL DrawFocusRect(HDC dc, LPCRECT rect);
