#include <QApplication>
#include <QCursor>
#include <QMessageBox>

#include "platform/windowing/qt_handles.h"
#include "platform/windowing/qt_msgbox.h"
#include "platform/windowing/winapp.h"
#include "platform/windowing/wnd.h"

MessageBoxSink QtMessageBoxSink()
{
    return [](LPCTSTR text, UINT) {
        CWinApp* app = AfxGetApp();
        QWidget* owner = app && app->m_pMainWnd ? WidgetFromHandle(app->m_pMainWnd->GetSafeHwnd()) : nullptr;
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                        QString::fromUtf8(text ? text : ""), QMessageBox::Ok, owner);
        box.setTextFormat(Qt::PlainText);
        box.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
        // The box waits for the user, not for the unit: the normal cursor,
        // whatever busy cursor the handler that shows it has set.
        QGuiApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
        box.exec();
        QGuiApplication::restoreOverrideCursor();
        return IDOK;
    };
}
