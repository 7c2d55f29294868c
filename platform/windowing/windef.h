// The handle, message-parameter and rectangle types of the windowing layer,
// and the rectangle arithmetic the drawing code is written in.
//
// Handles are opaque: a window handle stands for a widget, a device-context
// handle for the CDC that paints, a brush handle for its CBrush object.
// Only the windowing layer itself looks behind them.
#pragma once

#include <cstdint>

#include "platform/common/wintypes.h"

using LONG = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;

struct HWND__;
struct HDC__;
struct HICON__;
struct HGDIOBJ__;
using HWND = HWND__*;
using HDC = HDC__*;
using HICON = HICON__*;
using HCURSOR = HICON;
using HGDIOBJ = HGDIOBJ__*;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;

// Left, top, right, bottom in pixels; the right column and the bottom row
// are outside the rectangle.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;

struct POINT {
    LONG x;
    LONG y;
};

inline constexpr WORD LOWORD(DWORD value) { return static_cast<WORD>(value & 0xFFFF); }
inline constexpr WORD HIWORD(DWORD value) { return static_cast<WORD>((value >> 16) & 0xFFFF); }
inline constexpr WPARAM MAKEWPARAM(WORD low, WORD high)
{
    return static_cast<WPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

// number * numerator / denominator through a 64-bit product, rounded half
// away from zero; -1 when the denominator is 0.
inline constexpr int MulDiv(int number, int numerator, int denominator)
{
    if (denominator == 0)
        return -1;
    std::int64_t product = static_cast<std::int64_t>(number) * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    if (product < 0)
        product = -product;
    std::int64_t divisor = denominator < 0 ? -static_cast<std::int64_t>(denominator) : denominator;
    const std::int64_t quotient = (product + divisor / 2) / divisor;
    return static_cast<int>(negative ? -quotient : quotient);
}

// Each returns TRUE; a null rectangle pointer returns FALSE and changes nothing.
inline BOOL CopyRect(LPRECT destination, LPCRECT source)
{
    if (!destination || !source)
        return FALSE;
    *destination = *source;
    return TRUE;
}

inline BOOL OffsetRect(LPRECT rect, int dx, int dy)
{
    if (!rect)
        return FALSE;
    rect->left += dx;
    rect->right += dx;
    rect->top += dy;
    rect->bottom += dy;
    return TRUE;
}

// Grows the rectangle by dx on the left and the right and by dy at the top
// and the bottom; negative values shrink it.
inline BOOL InflateRect(LPRECT rect, int dx, int dy)
{
    if (!rect)
        return FALSE;
    rect->left -= dx;
    rect->right += dx;
    rect->top -= dy;
    rect->bottom += dy;
    return TRUE;
}
