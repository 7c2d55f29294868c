// The window, dialog and control style bits of the dialog template format
// (dialog_template_format.h), with the values a template's style words are
// made of: the program's templates are written with them and the windowing
// layer decodes them with them.
#pragma once

#include <cstdint>

// Window styles.
inline constexpr std::uint32_t WS_POPUP = 0x80000000;
inline constexpr std::uint32_t WS_CHILD = 0x40000000;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr std::uint32_t WS_CAPTION = 0x00C00000;
inline constexpr std::uint32_t WS_SYSMENU = 0x00080000;
inline constexpr std::uint32_t WS_GROUP = 0x00020000;
inline constexpr std::uint32_t WS_TABSTOP = 0x00010000;

// Extended window styles.
inline constexpr std::uint32_t WS_EX_APPWINDOW = 0x00040000;  // own taskbar button

// Dialog styles.
inline constexpr std::uint32_t DS_ABSALIGN = 0x0001;    // position in screen coordinates
inline constexpr std::uint32_t DS_SETFONT = 0x0040;     // the template names a font
inline constexpr std::uint32_t DS_MODALFRAME = 0x0080;  // dialog frame, not resizable
inline constexpr std::uint32_t DS_CENTER = 0x0800;
inline constexpr std::uint32_t DS_CENTERMOUSE = 0x1000;

// Button styles: the low four bits give the kind of button.
inline constexpr std::uint32_t BS_TYPEMASK = 0x0F;
inline constexpr std::uint32_t BS_PUSHBUTTON = 0x00;
inline constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x01;
inline constexpr std::uint32_t BS_GROUPBOX = 0x07;
inline constexpr std::uint32_t BS_OWNERDRAW = 0x0B;

// Static styles.
inline constexpr std::uint32_t SS_LEFT = 0x00;  // left-aligned text
