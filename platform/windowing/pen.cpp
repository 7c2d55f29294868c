#include "platform/windowing/pen.h"

CPen::CPen(int nPenStyle, int nWidth, COLORREF crColor)
{
    CreatePen(nPenStyle, nWidth, crColor);
}

BOOL CPen::CreatePen(int nPenStyle, int nWidth, COLORREF crColor)
{
    if (m_hObject || (nPenStyle != PS_SOLID && nPenStyle != PS_NULL))
        return FALSE;
    m_style = nPenStyle;
    m_width = nWidth < 1 ? 1 : nWidth;
    m_color = crColor;
    return MarkCreated();
}
