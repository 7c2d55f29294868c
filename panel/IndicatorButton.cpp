/*
 * Paints the button from cached colours and the state flags that come with each draw request.
 * SetColors and ResetColors only change the cache and invalidate the window; the new look appears
 * when DrawItem next runs. DrawItem works from back to front, and its helpers each create, use and
 * delete their own pen or brush, so no drawing object outlives a call.
 */
#include "panel/IndicatorButton.h"

#include <cstring>

BEGIN_MESSAGE_MAP(CIndicatorButton, CButton)
END_MESSAGE_MAP()

CIndicatorButton::CIndicatorButton()
{
    ReadSystemColors();
}

CIndicatorButton::~CIndicatorButton() = default;

void CIndicatorButton::ReadSystemColors()
{
    // The enabled and the disabled face start from the same system colour; they are kept apart
    // because SetColors gives only the enabled one a colour of the program's choice.
    m_clrText = GetSysColor(COLOR_BTNTEXT);
    m_clrFace = GetSysColor(COLOR_BTNFACE);
    m_clrFaceDisabled = GetSysColor(COLOR_BTNFACE);
    m_clrLight = GetSysColor(COLOR_3DLIGHT);
    m_clrHighlight = GetSysColor(COLOR_BTNHIGHLIGHT);
    m_clrShadow = GetSysColor(COLOR_BTNSHADOW);
    m_clrDarkShadow = GetSysColor(COLOR_3DDKSHADOW);
}

void CIndicatorButton::SetColors(COLORREF text, COLORREF face)
{
    // The repaint requested below needs no erase, since DrawItem fills the whole rectangle before
    // it draws anything else.
    m_clrText = text;
    m_clrFace = face;
    m_clrFaceDisabled = GetSysColor(COLOR_BTNFACE);
    ::InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CIndicatorButton::ResetColors()
{
    ReadSystemColors();
    ::InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CIndicatorButton::DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct)
{
    CDC* pDC = CDC::FromHandle(lpDrawItemStruct->hDC);
    const UINT state = lpDrawItemStruct->itemState;
    const RECT& rcItem = lpDrawItemStruct->rcItem;

    // An outlined raised frame takes the three outermost pixels, so an inset of 4 leaves one pixel
    // of face between the frame and the focus mark. An item of 0,0,80,24 gives 4,4,76,20.
    const RECT focusRect = {rcItem.left + 4, rcItem.top + 4, rcItem.right - 4, rcItem.bottom - 4};
    RECT shiftedRect;
    CopyRect(&shiftedRect, &rcItem);
    OffsetRect(&shiftedRect, -1, -1);
    RECT itemRect;
    CopyRect(&itemRect, &shiftedRect);
    // Undoes the shift, so itemRect equals rcItem. A caption drawn in shiftedRect at rest and in
    // itemRect when pressed seems to move one pixel down and right.
    OffsetRect(&itemRect, 1, 1);

    char caption[512];
    // A longer caption is cut to 511 characters and the terminator.
    GetWindowText(caption, sizeof caption);

    // A lit button that is disabled loses its lit face here, and its caption colour below.
    DrawFilledRect(pDC, rcItem, (state & ODS_DISABLED) ? m_clrFaceDisabled : m_clrFace);

    // Pressed wins over focused and default: a pressed button has no outline.
    if (state & ODS_SELECTED)
        DrawFrame(pDC, rcItem, FRAME_SUNKEN);
    else if (state & (ODS_FOCUS | ODS_DEFAULT))
        DrawFrame(pDC, rcItem, FRAME_OUTLINE | FRAME_RAISED);
    else
        DrawFrame(pDC, rcItem, FRAME_RAISED);

    if (state & ODS_DISABLED) {
        // Engraved: the gray caption up and left of a white one.
        DrawButtonText(pDC, itemRect, caption, RGB(255, 255, 255));
        // Drawn second, so gray wins where the two captions overlap.
        DrawButtonText(pDC, shiftedRect, caption, RGB(128, 128, 128));
    } else if (state & ODS_SELECTED) {
        DrawButtonText(pDC, itemRect, caption, m_clrText);
    } else {
        DrawButtonText(pDC, shiftedRect, caption, m_clrText);
    }

    // The mark inverts pixels; the face under it was repainted above, so it
    // shows once and is never inverted back.
    if (state & ODS_FOCUS)
        ::DrawFocusRect(lpDrawItemStruct->hDC, &focusRect);
}

void CIndicatorButton::DrawFilledRect(CDC* pDC, RECT rect, COLORREF color)
{
    CBrush brush;
    brush.CreateSolidBrush(color);
    ::FillRect(pDC->m_hDC, &rect, brush);
    brush.DeleteObject();
}

void CIndicatorButton::DrawFrame(CDC* pDC, RECT rect, int nStyle)
{
    // One ring on the rectangle's outermost pixels. The right line is drawn
    // after the top one and so sets the top-right corner; the bottom line
    // likewise sets the bottom-left one.
    const auto ring = [&](COLORREF topLeft, COLORREF bottomRight) {
        // LineTo leaves out its end point, so right and bottom serve as ends as they are, while
        // lines along those edges sit at right - 1 and bottom - 1. For 0,0,10,10 the top line
        // covers x 0 to 9 and the right line stands at x = 9.
        DrawLine(pDC, rect.left, rect.top, rect.right, rect.top, topLeft);
        DrawLine(pDC, rect.left, rect.top, rect.left, rect.bottom, topLeft);
        DrawLine(pDC, rect.left, rect.bottom - 1, rect.right, rect.bottom - 1, bottomRight);
        DrawLine(pDC, rect.right - 1, rect.top, rect.right - 1, rect.bottom, bottomRight);
    };

    if (nStyle & FRAME_OUTLINE) {
        ring(RGB(0, 0, 0), RGB(0, 0, 0));
        // Moves the raised rings one pixel inward; without it they would paint over the outline.
        InflateRect(&rect, -1, -1);
    }
    if (nStyle & FRAME_RAISED) {
        ring(m_clrHighlight, m_clrDarkShadow);
        InflateRect(&rect, -1, -1);
        ring(m_clrLight, m_clrShadow);
    }
    if (nStyle & FRAME_SUNKEN) {
        ring(m_clrDarkShadow, m_clrDarkShadow);
        InflateRect(&rect, -1, -1);
        ring(m_clrShadow, m_clrShadow);
    }
}

void CIndicatorButton::DrawLine(CDC* pDC, int x1, int y1, int x2, int y2, COLORREF color)
{
    CPen pen;
    pen.CreatePen(PS_SOLID, 1, color);
    CPen* previous = pDC->SelectObject(&pen);
    pDC->MoveTo(x1, y1);
    pDC->LineTo(x2, y2);
    // GDI does not delete a pen that is still selected, so the old one goes back first.
    pDC->SelectObject(previous);
    pen.DeleteObject();
}

void CIndicatorButton::DrawButtonText(CDC* pDC, RECT rect, const char* text, COLORREF color)
{
    const COLORREF previous = pDC->SetTextColor(color);
    // Keeps the face visible behind the letters, and the white caption behind the gray one of a
    // disabled button. Unlike the text colour, this mode is not restored.
    pDC->SetBkMode(TRANSPARENT);
    pDC->DrawText(text, static_cast<int>(std::strlen(text)), &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    pDC->SetTextColor(previous);
}
