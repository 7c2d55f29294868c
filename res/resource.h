// The program's resource identifiers: the dialog, its icons and the ids of
// the dialog's controls. IDOK and IDCANCEL are the platform's own and come
// from platform/common/button_ids.h.
#pragma once

inline constexpr int IDD_PANEL = 102;        // the main window's dialog template
inline constexpr int IDI_PANEL = 128;        // the application icon
inline constexpr int IDI_PANEL_SPARE = 130;  // a second icon group, same image; unused

inline constexpr int IDC_AUTO_PORT = 1000;   // "Auto Port" button
inline constexpr int IDC_LINK_STATE = 1001;  // link-state line
inline constexpr int IDC_PORT_TEXT = 1002;   // port line
inline constexpr int IDC_RX = 1003;          // RX indicator
inline constexpr int IDC_TX = 1004;          // TX indicator
inline constexpr int IDC_STATE = 1005;       // "State" button
inline constexpr int IDC_STATIC = -1;        // controls nothing refers to
