// CPen: the pen that LineTo draws with.
#pragma once

#include "platform/windowing/gdiobj.h"
#include "platform/windowing/wingdi.h"

class CPen : public CGdiObject {
public:
    CPen() = default;
    // Creates the pen at once (see CreatePen).
    CPen(int nPenStyle, int nWidth, COLORREF crColor);

    // PS_SOLID; a width below 1 counts as 1. FALSE, and the pen as it was,
    // when it is already created or the style is another.
    BOOL CreatePen(int nPenStyle, int nWidth, COLORREF crColor);

    int Width() const { return m_width; }
    COLORREF Color() const { return m_color; }

private:
    int m_width = 1;
    COLORREF m_color = RGB(0, 0, 0);
};
