/*
 * Supplies a sink that shows each text in a modal Qt warning box and blocks until it is closed.
 */
#include <QApplication>
#include <QMessageBox>

#include "platform/qtwindowing.h"
#include "platform/winapp.h"
#include "platform/wnd.h"

MessageBoxSink QtMessageBoxSink()
{
    return [](LPCTSTR text, UINT) {
        CWinApp* app = AfxGetApp();
        QWidget* owner = app && app->m_pMainWnd ? WidgetFromHandle(app->m_pMainWnd->GetSafeHwnd()) : nullptr;
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                        QString::fromUtf8(text ? text : ""), QMessageBox::Ok, owner);
        // Without this Qt would guess the format and could render markup in the text.
        box.setTextFormat(Qt::PlainText);
        box.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
        box.exec();
        return IDOK;
    };
}
