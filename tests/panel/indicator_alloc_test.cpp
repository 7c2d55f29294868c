// Painting an indicator allocates nothing of its own: its brush and pens
// live on the stack, and the only heap traffic of a paint is what the
// toolkit's text drawing needs, the same as drawing the caption directly.
// Counted with the replaced global operator new of allocation_count.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>

#include <gtest/gtest.h>

#include "panel/IndicatorButton.h"
#include "platform/windowing/qt_handles.h"
#include "res/resource.h"
#include "tests/support/allocation_count.h"

namespace {

using Counts = testsupport::AllocationCount;

// Only the call of f lies between start and stop, so preparation before it and reporting after it
// stay out of the counts.
template <typename F>
Counts Count(F&& f)
{
    testsupport::StartCounting();
    f();
    return testsupport::StopCounting();
}

class IndicatorAllocTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dialog.Create(IDD_PANEL));
        ASSERT_TRUE(m_button.SubclassDlgItem(IDC_RX, &m_dialog));
        m_widget = static_cast<QPushButton*>(WidgetFromHandle(m_button.GetSafeHwnd()));
        m_image = QImage(m_widget->size(), QImage::Format_RGB32);
        m_painter.begin(&m_image);
        m_painter.setFont(m_widget->font());
        // The painter is begun and given its font once here, and the CDC is built on it, so a
        // counted Paint includes none of that setup.
        m_dc = std::make_unique<CDC>(&m_painter);
    }
    void TearDown() override
    {
        // The CDC was built on the painter, so it is released before the painter ends.
        m_dc.reset();
        m_painter.end();
        m_dialog.DestroyWindow();
    }

    void Paint(UINT state)
    {
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_BUTTON;
        item.CtlID = IDC_RX;
        item.itemState = state;
        item.hwndItem = m_button.GetSafeHwnd();
        item.hDC = m_dc->GetSafeHdc();
        item.rcItem = RECT{0, 0, m_image.width(), m_image.height()};
        m_button.DrawItem(&item);
    }

    CDialog m_dialog{IDD_PANEL};
    CIndicatorButton m_button;
    QPushButton* m_widget = nullptr;
    QImage m_image;
    QPainter m_painter;
    std::unique_ptr<CDC> m_dc;
};

const UINT kStates[] = {0, ODS_FOCUS, ODS_DEFAULT, ODS_SELECTED, ODS_SELECTED | ODS_FOCUS, ODS_DISABLED};

TEST_F(IndicatorAllocTest, WithoutCaptionNothingIsAllocated)
{
    // With no text to draw, the toolkit's share is gone and the expected count is exactly 0.
    m_button.SetWindowText("");
    for (UINT state : kStates) {
        Paint(state);  // the toolkit's first use of the painter
        const Counts counts = Count([&] { Paint(state); });
        EXPECT_EQ(counts.allocations, 0) << "state " << state;
    }
}

TEST_F(IndicatorAllocTest, WithCaptionOnlyTheTextDrawingAllocates)
{
    const QString caption = m_widget->text();
    const QRect rect(-1, -1, m_image.width(), m_image.height());
    const auto drawCaption = [&](int times) {
        for (int i = 0; i < times; ++i) {
            m_painter.setPen(QColor(128, 128, 128));
            m_painter.setBackgroundMode(Qt::TransparentMode);
            m_painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, caption);
        }
    };
    // The captions field says how often the state draws the text. A disabled button draws it
    // twice, once in gray and once in white, so its reference is two drawings.
    struct Case { UINT state; int captions; };
    for (const Case c : {Case{0, 1}, Case{ODS_FOCUS, 1}, Case{ODS_SELECTED, 1}, Case{ODS_DISABLED, 2}}) {
        SCOPED_TRACE(c.state);
        // One uncounted paint and one uncounted caption run come first, so that what the toolkit
        // allocates on first use and then keeps is not charged to the counted runs.
        Paint(c.state);
        drawCaption(c.captions);
        const Counts reference = Count([&] { drawCaption(c.captions); });
        const Counts paint = Count([&] { Paint(c.state); });
        const Counts again = Count([&] { Paint(c.state); });
        EXPECT_LE(paint.allocations, reference.allocations);
        // A paint may allocate for its text, but it must have released as much by the time it
        // returns.
        EXPECT_EQ(paint.live, 0) << "a paint keeps nothing";
        EXPECT_EQ(again.allocations, paint.allocations) << "nothing grows from paint to paint";
        // Recording and printing can allocate too, so they come after the last count.
        RecordProperty("allocations_state_" + std::to_string(c.state), static_cast<int>(paint.allocations));
        std::printf("state %u: %ld allocations a paint, %ld for the caption alone\n", c.state, paint.allocations,
                    reference.allocations);
    }
}

} // namespace
