/*
 * Carries out the free window and drawing calls through Qt. Colours come from the application
 * palette; window, device context and brush handles are first resolved to their QWidget, CDC or
 * CBrush, and one that resolves to nothing ends the call with FALSE before anything is drawn.
 */
#include "platform/windowing/winuser.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

#include "platform/windowing/brush.h"
#include "platform/windowing/dc.h"
#include "platform/windowing/qt_handles.h"

DWORD GetSysColor(int index)
{
    QPalette::ColorRole role;
    switch (index) {
    case COLOR_BTNTEXT: role = QPalette::ButtonText; break;
    case COLOR_BTNFACE: role = QPalette::Button; break;
    case COLOR_3DLIGHT: role = QPalette::Midlight; break;
    case COLOR_BTNHIGHLIGHT: role = QPalette::Light; break;
    case COLOR_BTNSHADOW: role = QPalette::Dark; break;
    case COLOR_3DDKSHADOW: role = QPalette::Shadow; break;
    default: return RGB(0, 0, 0);
    }
    // Naming the Active group keeps the answer the same while the program's windows are inactive
    // or disabled.
    const QColor color = QApplication::palette().color(QPalette::Active, role);
    return RGB(static_cast<BYTE>(color.red()), static_cast<BYTE>(color.green()),
               static_cast<BYTE>(color.blue()));
}

int GetSystemMetrics(int index)
{
    switch (index) {
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    default:
        return 0;
    }
}

BOOL InvalidateRect(HWND window, LPCRECT /*rect*/, BOOL /*erase*/)
{
    QWidget* widget = WidgetFromHandle(window);
    if (!widget)
        return FALSE;
    // update() only queues a paint event, so several calls before the event loop runs end in one
    // paint.
    widget->update();
    return TRUE;
}

int FillRect(HDC dc, LPCRECT rect, HBRUSH brush)
{
    CDC* target = CDC::FromHandle(dc);
    CBrush* fill = CBrush::FromHandle(brush);
    if (!target || !fill)
        return FALSE;
    target->FillRect(rect, fill);
    return TRUE;
}

BOOL DrawFocusRect(HDC dc, LPCRECT rect)
{
    CDC* target = CDC::FromHandle(dc);
    if (!target)
        return FALSE;
    target->DrawFocusRect(rect);
    return TRUE;
}
