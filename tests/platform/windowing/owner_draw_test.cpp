// The draw requests of an owner-drawn button: the whole button at first and
// after a repaint request, ODA_FOCUS or ODA_SELECT with the new item state
// when only the focus or only the pressed state changed.
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/windowing/afxwin.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"

namespace {

struct Request {
    UINT action;
    UINT state;
    bool operator==(const Request&) const = default;
};

void PrintTo(const Request& r, std::ostream* out)
{
    *out << "{action " << r.action << ", state 0x" << std::hex << r.state << std::dec << "}";
}

// Keeps what each draw request asked for.
class CRecordingButton : public CButton {
public:
    std::vector<Request> m_requests;
    void DrawItem(LPDRAWITEMSTRUCT item) override { m_requests.push_back({item->itemAction, item->itemState}); }
};

class OwnerDrawRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dlg.Create(IDD_PANEL));
        ASSERT_TRUE(m_rx.SubclassDlgItem(IDC_RX, &m_dlg));
        m_widget = static_cast<QPushButton*>(WidgetFromHandle(m_rx.GetSafeHwnd()));
        QWidget* window = WidgetFromHandle(m_dlg.GetSafeHwnd());
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_rx.m_requests.empty(); }, 5000)) << "never painted";
        QApplication::processEvents();
    }
    void TearDown() override { m_dlg.DestroyWindow(); }

    // The first draw request that follows the step; none when nothing was
    // painted.
    template <typename Step>
    std::optional<Request> After(Step step)
    {
        const std::size_t before = m_rx.m_requests.size();
        step();
        if (!QTest::qWaitFor([&] { return m_rx.m_requests.size() > before; }, 5000))
            return std::nullopt;
        const Request first = m_rx.m_requests[before];
        QApplication::processEvents();
        return first;
    }

    CDialog m_dlg{IDD_PANEL};
    CRecordingButton m_rx;
    QPushButton* m_widget = nullptr;
};

TEST_F(OwnerDrawRequestTest, FirstPaintDrawsTheWholeButton)
{
    ASSERT_FALSE(m_rx.m_requests.empty());
    EXPECT_EQ(m_rx.m_requests.front(), (Request{ODA_DRAWENTIRE, 0})) << "the focus is on OK";
}

TEST_F(OwnerDrawRequestTest, FocusOrPressedStateAloneNameWhatChanged)
{
    QWidget* ok = DialogControl(m_dlg.GetSafeHwnd(), IDOK);
    struct Step {
        const char* name;
        std::function<void()> act;
        Request expected;
    };
    const Step steps[] = {
        {"focus in", [&] { m_widget->setFocus(Qt::TabFocusReason); }, {ODA_FOCUS, ODS_FOCUS}},
        {"pressed", [&] { QTest::mousePress(m_widget, Qt::LeftButton); }, {ODA_SELECT, ODS_FOCUS | ODS_SELECTED}},
        {"released", [&] { QTest::mouseRelease(m_widget, Qt::LeftButton); }, {ODA_SELECT, ODS_FOCUS}},
        {"repaint request", [&] { m_rx.InvalidateRect(nullptr, FALSE); }, {ODA_DRAWENTIRE, ODS_FOCUS}},
        {"focus out", [&] { ok->setFocus(Qt::TabFocusReason); }, {ODA_FOCUS, 0}},
        {"pressed without focus", [&] { m_widget->setDown(true); }, {ODA_SELECT, ODS_SELECTED}},
        {"released and disabled", [&] { m_widget->setDown(false); m_widget->setEnabled(false); },
         {ODA_DRAWENTIRE, ODS_DISABLED}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::optional<Request> request = After(step.act);
        ASSERT_TRUE(request) << "no draw request";
        EXPECT_EQ(*request, step.expected);
    }
}

TEST_F(OwnerDrawRequestTest, FocusAndPressTogetherDrawTheWholeButton)
{
    // A click on a button without the focus gives it the focus as it
    // presses it: two changes at once.
    const std::optional<Request> request = After([&] { QTest::mousePress(m_widget, Qt::LeftButton); });
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (Request{ODA_DRAWENTIRE, ODS_FOCUS | ODS_SELECTED}));
    QTest::mouseRelease(m_widget, Qt::LeftButton);
}

} // namespace
