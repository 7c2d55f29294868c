// The program's entry under a scale factor in the environment
// (QT_SCALE_FACTOR, as a user or a desktop sets it): the window is still drawn at a device pixel ratio
// of 1, so the indicators' rings are one pixel wide each, and the variable
// is back as it was once the entry has made its application.
#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/PanelApp.h"
#include "panel/IndicatorButton.h"
#include "platform/windowing/first_paint_hook.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

// A colour of its own in each role a plain indicator's look comes from.
QPalette RingPalette()
{
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Button, QColor(200, 190, 180));
    palette.setColor(QPalette::ButtonText, QColor(20, 30, 40));
    palette.setColor(QPalette::Light, QColor(250, 240, 230));
    palette.setColor(QPalette::Midlight, QColor(225, 215, 205));
    palette.setColor(QPalette::Dark, QColor(120, 110, 100));
    palette.setColor(QPalette::Shadow, QColor(50, 40, 30));
    return palette;
}

struct Seen {
    bool painted = false;
    qreal windowRatio = 0;
    qreal buttonRatio = 0;
    QSize buttonSize;
    QImage button;
};

class ScaledEntryTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ::setenv("QT_SCALE_FACTOR", GetParam(), 1); }
    void TearDown() override { ::unsetenv("QT_SCALE_FACTOR"); }
};

TEST_P(ScaledEntryTest, WindowIsDrawnAtOnePixelPerPixel)
{
    const std::string asked = GetParam();
    const sim::ScopedPortsDirectory home(sim::Home::Whole);
    ASSERT_TRUE(home.Error().empty()) << home.Error();
    const MessageBoxSink previous = SetMessageBoxSink([](LPCTSTR text, UINT) {
        ADD_FAILURE() << "message: " << text;
        return IDOK;
    });

    Seen seen;
    SetFirstPaintHook([&](HWND dialog) {
        QWidget* window = WidgetFromHandle(dialog);
        seen.painted = true;
        seen.windowRatio = window->windowHandle() ? window->windowHandle()->devicePixelRatio() : 0;
        auto* rx = static_cast<QPushButton*>(DialogControl(dialog, IDC_RX));
        auto* indicator = dynamic_cast<CIndicatorButton*>(CWnd::FromHandlePermanent(HandleFromWidget(rx)));
        if (rx && indicator) {
            QApplication::setPalette(RingPalette());
            indicator->ResetColors();  // reads the colours just set
            seen.buttonRatio = rx->devicePixelRatioF();
            seen.buttonSize = rx->size();
            seen.button = rx->grab().toImage().convertToFormat(QImage::Format_RGB32);
        }
        QTimer::singleShot(0, window, [window] { window->close(); });
    });
    char name[] = "zorvane";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(AfxWinMain(1, argv), 0);
    SetFirstPaintHook(nullptr);
    SetMessageBoxSink(previous);

    ASSERT_TRUE(seen.painted) << "the window was never painted";
    EXPECT_EQ(seen.windowRatio, 1.0);
    EXPECT_EQ(seen.buttonRatio, 1.0);
    ASSERT_NE(std::getenv("QT_SCALE_FACTOR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("QT_SCALE_FACTOR")), asked) << "put back after the application was made";

    // The plain raised frame, a ring of one pixel each, then the face.
    ASSERT_FALSE(seen.button.isNull()) << "no RX indicator bound";
    ASSERT_EQ(seen.button.size(), seen.buttonSize) << "one image pixel for each pixel of the button";
    const QPalette palette = RingPalette();
    const auto rgb = [&](QPalette::ColorRole role) { return palette.color(role).rgb(); };
    const QImage& image = seen.button;
    const int midY = image.height() / 2;
    const int midX = 6;  // clear of the caption
    struct Expected {
        const char* where;
        int x, y;
        QRgb colour;
    };
    const Expected pixels[] = {
        {"left, outer ring", 0, midY, rgb(QPalette::Light)},
        {"left, inner ring", 1, midY, rgb(QPalette::Midlight)},
        {"left, face", 2, midY, rgb(QPalette::Button)},
        {"top, outer ring", midX, 0, rgb(QPalette::Light)},
        {"top, inner ring", midX, 1, rgb(QPalette::Midlight)},
        {"top, face", midX, 2, rgb(QPalette::Button)},
        {"right, outer ring", image.width() - 1, midY, rgb(QPalette::Shadow)},
        {"right, inner ring", image.width() - 2, midY, rgb(QPalette::Dark)},
        {"right, face", image.width() - 3, midY, rgb(QPalette::Button)},
        {"bottom, outer ring", midX, image.height() - 1, rgb(QPalette::Shadow)},
        {"bottom, inner ring", midX, image.height() - 2, rgb(QPalette::Dark)},
        {"bottom, face", midX, image.height() - 3, rgb(QPalette::Button)},
    };
    for (const Expected& p : pixels) {
        SCOPED_TRACE(p.where);
        EXPECT_EQ(QColor(image.pixel(p.x, p.y)), QColor(p.colour));
    }
}

// A fraction, where single pixels fall one or two wide, and a whole number.
INSTANTIATE_TEST_SUITE_P(Factors, ScaledEntryTest, ::testing::Values("1.5", "2"));

} // namespace
