/*
 * Opens a painter on the window's widget and hands it to the base context; without a widget none
 * is set.
 */
#include "platform/windowing/paintdc.h"

#include <QPainter>
#include <QWidget>

#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd.h"

CPaintDC::CPaintDC(CWnd* wnd)
{
    QWidget* widget = wnd ? WidgetFromHandle(wnd->GetSafeHwnd()) : nullptr;
    if (!widget)
        return;
    m_ownPainter = std::make_unique<QPainter>(widget);
    SetPainter(m_ownPainter.get());
}

// Defaulted here because unique_ptr needs the complete QPainter type to delete it.
CPaintDC::~CPaintDC() = default;
