/*
 * Gives a brush its colour once; later creations leave it unchanged.
 */
#include "platform/windowing/brush.h"

CBrush::CBrush(COLORREF crColor)
{
    CreateSolidBrush(crColor);
}

BOOL CBrush::CreateSolidBrush(COLORREF crColor)
{
    if (m_hObject)
        return FALSE;
    m_color = crColor;
    return MarkCreated();
}
