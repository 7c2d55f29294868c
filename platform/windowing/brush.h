// CBrush: a solid brush for FillRect.
#pragma once

#include "platform/windowing/gdiobj.h"
#include "platform/windowing/wingdi.h"

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    // Creates the brush at once (see CreateSolidBrush).
    explicit CBrush(COLORREF crColor);

    // FALSE, and the brush as it was, when it is already created.
    BOOL CreateSolidBrush(COLORREF crColor);

    operator HBRUSH() const { return reinterpret_cast<HBRUSH>(m_hObject); }
    static CBrush* FromHandle(HBRUSH brush) { return reinterpret_cast<CBrush*>(brush); }

    COLORREF Color() const { return m_color; }

private:
    COLORREF m_color = RGB(255, 255, 255);
};
