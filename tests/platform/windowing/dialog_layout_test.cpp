// The main window's template as the real widgets show it: each control's
// class, text, place and size written out here in dialog units, and the
// "Communication" group box drawn with its top line through its title.
#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windowing/afxwin.h"
#include "platform/windowing/dialog_font.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"
#include "tests/support/qt/qt_environment.h"

namespace {

enum class Kind { PushButton, OwnerDrawn, GroupBox, Static };

struct ExpectedControl {
    int id;
    Kind kind;
    const char* text;
    int x, y, cx, cy;  // dialog units
};

// Dialog 102 as it was designed, in template (and tab) order.
const ExpectedControl kPanelLayout[] = {
    {1, Kind::PushButton, "OK", 247, 97, 50, 14},
    {1000, Kind::PushButton, "Auto Port", 249, 25, 50, 14},
    {1001, Kind::Static, "------", 255, 49, 33, 8},
    {1002, Kind::Static, "------", 255, 62, 38, 8},
    {-1, Kind::GroupBox, "Communication", 241, 14, 64, 73},
    {1003, Kind::OwnerDrawn, "RX", 52, 36, 50, 14},
    {1004, Kind::OwnerDrawn, "TX", 129, 36, 50, 14},
    {1005, Kind::PushButton, "State", 92, 70, 50, 14},
};
constexpr int kPanelWidthDu = 320;
constexpr int kPanelHeightDu = 129;

class DialogLayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QApplication::setPalette(testsupport::DistinctPalette(2));
        ASSERT_TRUE(m_dlg.Create(IDD_PANEL));
        m_base = DialogBaseUnits(Window()->font(), Window());
        ASSERT_GT(m_base.width(), 0);
        ASSERT_GT(m_base.height(), 0);
    }
    void TearDown() override
    {
        m_dlg.DestroyWindow();
        QApplication::setPalette(testsupport::DistinctPalette(0));
    }

    QWidget* Window() { return WidgetFromHandle(m_dlg.GetSafeHwnd()); }

    // Dialog units to pixels as the dialog's platform rounds them.
    QRect Pixels(int x, int y, int cx, int cy) const
    {
        return QRect(MulDiv(x, m_base.width(), 4), MulDiv(y, m_base.height(), 8),
                     MulDiv(cx, m_base.width(), 4), MulDiv(cy, m_base.height(), 8));
    }

    CDialog m_dlg{IDD_PANEL};
    QSize m_base;
};

TEST_F(DialogLayoutTest, ControlsSitWhereTheTemplateWasDesigned)
{
    EXPECT_EQ(Window()->size(), Pixels(0, 0, kPanelWidthDu, kPanelHeightDu).size());
    std::vector<int> created;
    const auto children = Window()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children)
        created.insert(created.begin(), ControlId(child));  // Qt keeps the first control last
    std::vector<int> expectedOrder;
    for (const ExpectedControl& c : kPanelLayout)
        expectedOrder.push_back(c.id);
    EXPECT_EQ(created, expectedOrder);

    for (const ExpectedControl& c : kPanelLayout) {
        SCOPED_TRACE(c.text);
        SCOPED_TRACE(c.id);
        QWidget* control = DialogControl(m_dlg.GetSafeHwnd(), c.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->geometry(), Pixels(c.x, c.y, c.cx, c.cy));
        QString text;
        switch (c.kind) {
        case Kind::PushButton:
        case Kind::OwnerDrawn: {
            auto* button = qobject_cast<QAbstractButton*>(control);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus) << "a tab stop";
            text = button->text();
            break;
        }
        case Kind::GroupBox: {
            auto* group = qobject_cast<QGroupBox*>(control);
            ASSERT_NE(group, nullptr);
            EXPECT_EQ(group->focusPolicy(), Qt::NoFocus);
            text = group->title();
            break;
        }
        case Kind::Static: {
            auto* label = qobject_cast<QLabel*>(control);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
            text = label->text();
            break;
        }
        }
        EXPECT_EQ(text.toStdString(), c.text);
    }
}

// The group box's frame is an etched line pair, the dark line outside:
// palette Dark (the button shadow) and Light (the button highlight).
TEST_F(DialogLayoutTest, GroupFrameRunsThroughItsTitleAboveAutoPort)
{
    QWidget* group = DialogControl(m_dlg.GetSafeHwnd(), IDC_STATIC);
    QWidget* autoPort = DialogControl(m_dlg.GetSafeHwnd(), IDC_AUTO_PORT);
    ASSERT_NE(group, nullptr);
    ASSERT_NE(autoPort, nullptr);
    const QRect box = Pixels(241, 14, 64, 73);
    ASSERT_EQ(group->geometry(), box);
    const QPalette palette = testsupport::DistinctPalette(2);
    const QRgb shadow = palette.color(QPalette::Dark).rgb();
    const QRgb highlight = palette.color(QPalette::Light).rgb();
    const QRgb background = palette.color(QPalette::Window).rgb();
    const QRgb text = palette.color(QPalette::WindowText).rgb();

    // The whole window as it is drawn, the controls over the group box.
    const QImage window = Window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(window.size(), Window()->size());
    const QFontMetrics metrics(group->font(), group);
    const int titleHeight = metrics.height();
    const int line = box.top() + titleHeight / 2;  // the title's mid-height
    const auto at = [&](int x, int y) { return window.pixel(x, y); };

    // The top line: dark from the left edge up to the title, the window's
    // background where the title is, dark again after it; the light line
    // just below it, broken in the same place.
    std::vector<int> gap;
    for (int x = box.left(); x <= box.right() - 1; ++x) {
        if (at(x, line) != shadow)
            gap.push_back(x);
    }
    ASSERT_FALSE(gap.empty()) << "the title does not break the line";
    EXPECT_EQ(gap.back() - gap.front() + 1, static_cast<int>(gap.size())) << "the line is broken more than once";
    EXPECT_GT(gap.front(), box.left() + 2) << "the title starts clear of the corner";
    EXPECT_LT(gap.back(), box.right() - 2) << "the title ends clear of the corner";
    EXPECT_GE(static_cast<int>(gap.size()), metrics.horizontalAdvance(QStringLiteral("Communication")))
        << "the gap is as wide as the title";
    int titlePixels = 0;
    for (int x = gap.front(); x <= gap.back(); ++x) {
        EXPECT_NE(at(x, line + 1), highlight) << "light line under the title at " << x;
        for (int y = box.top(); y < box.top() + titleHeight; ++y) {
            const QRgb pixel = at(x, y);
            titlePixels += pixel == text;
            EXPECT_TRUE(pixel == text || pixel == background) << "not the title at " << x << ", " << y;
        }
    }
    EXPECT_GT(titlePixels, 20) << "the title's text";
    EXPECT_EQ(at(gap.front() - 1, line + 1), highlight);
    EXPECT_EQ(at(gap.back() + 1, line + 1), highlight);
    for (int y = box.top(); y < line; ++y) {
        EXPECT_EQ(at(box.left(), y), background) << "nothing of the frame above the line, row " << y;
        EXPECT_EQ(at(box.right(), y), background) << "nothing of the frame above the line, row " << y;
    }

    // The other edges keep the template rectangle: dark then light, the
    // light one on the outermost column and row at the right and bottom.
    const int midY = (line + box.bottom()) / 2;
    const int midX = box.left() + box.width() / 2;
    EXPECT_EQ(at(box.left(), midY), shadow);
    EXPECT_EQ(at(box.left() + 1, midY), highlight);
    EXPECT_EQ(at(box.right() - 1, midY), shadow);
    EXPECT_EQ(at(box.right(), midY), highlight);
    EXPECT_EQ(at(midX, box.bottom() - 1), shadow);
    EXPECT_EQ(at(midX, box.bottom()), highlight);
    EXPECT_EQ(at(box.right() + 1, midY), background) << "nothing right of the template rectangle";
    EXPECT_EQ(at(midX, box.bottom() + 1), background) << "nothing below the template rectangle";

    // Auto Port lies wholly inside the frame, below its top line, and none
    // of the frame is drawn on it.
    const QRect button = autoPort->geometry();
    EXPECT_GT(button.top(), line + 1) << "the top line reaches into Auto Port";
    EXPECT_TRUE(box.adjusted(2, titleHeight / 2 + 2, -2, -2).contains(button)) << "Auto Port is not framed";
    const QImage frame = group->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int framePixels = 0;
    for (int y = button.top(); y <= button.bottom(); ++y) {
        for (int x = button.left(); x <= button.right(); ++x) {
            const QRgb pixel = frame.pixel(x - box.left(), y - box.top());
            framePixels += qAlpha(pixel) != 0 && ((pixel | 0xFF000000u) == shadow || (pixel | 0xFF000000u) == highlight);
        }
    }
    EXPECT_EQ(framePixels, 0) << "frame pixels inside Auto Port";
}

} // namespace
