// Painting one indicator (DrawItem into an image) in its common states, and
// the heap allocations a paint makes, counted by a replaced operator new.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>

#include <benchmark/benchmark.h>


#include "panel/IndicatorButton.h"
#include "platform/windowing/qt_handles.h"
#include "res/resource.h"
#include "tests/support/allocation_count.h"

namespace {

CWinApp g_app;

// Each registered case passes its own item state and caption, and all of them draw the same button
// of a real dialog, so the differences between results come from those two arguments.
void BM_DrawItem(benchmark::State& state, UINT itemState, const char* caption)
{
    CDialog dialog(IDD_PANEL);
    if (!dialog.Create(IDD_PANEL)) {
        state.SkipWithError("no dialog");
        return;
    }
    CIndicatorButton button;
    button.SubclassDlgItem(IDC_RX, &dialog);
    button.SetWindowText(caption);
    QWidget* widget = WidgetFromHandle(button.GetSafeHwnd());
    QImage image(widget->size(), QImage::Format_RGB32);
    {
        // The inner scope ends the painter before the image it draws on goes away and before the
        // dialog is destroyed.
        QPainter painter(&image);
        // A painter opened on an image does not take over the widget's font, so it is set here.
        painter.setFont(widget->font());
        CDC dc(&painter);
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_BUTTON;
        item.itemState = itemState;
        item.hwndItem = button.GetSafeHwnd();
        item.hDC = dc.GetSafeHdc();
        item.rcItem = RECT{0, 0, image.width(), image.height()};
        button.DrawItem(&item);  // warm the glyph cache
        // The sum runs over all iterations and kAvgIterations divides it at the end: 3 allocations
        // in each of 1000 iterations add up to 3000 and are reported as 3.
        long allocations = 0;
        for (auto _ : state) {
            testsupport::StartCounting();
            button.DrawItem(&item);
            allocations += testsupport::StopCounting().allocations;
            benchmark::ClobberMemory();
        }
        state.counters["allocs_per_paint"] =
            benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    }
    dialog.DestroyWindow();
}

BENCHMARK_CAPTURE(BM_DrawItem, plain, 0u, "RX");
BENCHMARK_CAPTURE(BM_DrawItem, focused, static_cast<UINT>(ODS_FOCUS), "RX");
BENCHMARK_CAPTURE(BM_DrawItem, pressed, static_cast<UINT>(ODS_SELECTED), "RX");
BENCHMARK_CAPTURE(BM_DrawItem, disabled, static_cast<UINT>(ODS_DISABLED), "RX");
BENCHMARK_CAPTURE(BM_DrawItem, no_caption, static_cast<UINT>(ODS_FOCUS), "");

} // namespace

int main(int argc, char** argv)
{
    // The platform is read when QApplication is constructed, so this has to come first; a value
    // already in the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to this count, so it must outlive the object. A count of 1
    // shows Qt only the program name and leaves the benchmark options to Initialize.
    static int qtArgc = 1;
    QApplication application(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
