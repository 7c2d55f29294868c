/*
 * Creates solid pens; the constructor drops CreatePen's result, so another style shows only as a
 * null handle.
 */
#include "platform/windowing/pen.h"

CPen::CPen(int nPenStyle, int nWidth, COLORREF crColor)
{
    CreatePen(nPenStyle, nWidth, crColor);
}

BOOL CPen::CreatePen(int nPenStyle, int nWidth, COLORREF crColor)
{
    if (m_hObject || nPenStyle != PS_SOLID)
        return FALSE;
    m_width = nWidth < 1 ? 1 : nWidth;
    m_color = crColor;
    return MarkCreated();
}
