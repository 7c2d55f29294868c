/*
 * Each object holds one entry on Qt's override cursor stack.
 */
#include "platform/windowing/waitcursor.h"

#include <QCursor>
#include <QGuiApplication>

CWaitCursor::CWaitCursor()
{
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
}

CWaitCursor::~CWaitCursor()
{
    // Pops one entry, so an outer object's cursor stays.
    QGuiApplication::restoreOverrideCursor();
}
