// The program as a measurement runs it: the same application and window,
// with a hook that closes the window right after its first paint, so that
// a run measures start, first paint and exit. Built only for benchmarks.
#include <QMetaObject>
#include <QWidget>

#include "platform/windowing/first_paint_hook.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/winapp.h"

int main(int argc, char* argv[])
{
    SetFirstPaintHook([](HWND dialog) {
        QWidget* window = WidgetFromHandle(dialog);
        QMetaObject::invokeMethod(window, [window] { window->close(); }, Qt::QueuedConnection);
    });
    return AfxWinMain(argc, argv);
}
