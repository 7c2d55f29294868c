// The main window on the offscreen platform: built from template 102, its
// controls, their order and sizes, how a run starts and ends, and the icon.
#include <QApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "panel/PanelDlg.h"
#include "platform/windowing/icon_image.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd_controls.h"
#include "res/dialog_template.h"
#include "res/resource.h"
#include "tests/support/qt/qt_environment.h"

namespace {

CWinApp g_testApp;  // the application object the window loads its icon from

// Works only while the window exists, as the lookup starts from the dialog's current handle.
QWidget* Control(CPanelDlg& dlg, int id)
{
    return DialogControl(dlg.GetSafeHwnd(), id);
}

// Runs the dialog modally; `during` runs inside the run once the window is
// active. Returns DoModal's result.
INT_PTR RunModal(CPanelDlg& dlg, const std::function<void()>& during)
{
    // Queued before DoModal blocks, so it first runs inside the modal loop. Capturing by reference
    // is sound because this function does not return until the run is over.
    QTimer::singleShot(0, [&] {
        QWidget* window = WidgetFromHandle(dlg.GetSafeHwnd());
        if (window) {
            EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        }
        during();
        // A case that did not end the run must not hang the test.
        if (dlg.GetSafeHwnd() && WidgetFromHandle(dlg.GetSafeHwnd())->isVisible()) {
            ADD_FAILURE() << "the run did not end";
            // Ends the run with -2, which is neither IDOK nor IDCANCEL, so the caller's check on
            // the result fails as well as the one above.
            QTimer::singleShot(0, [&] { dlg.EndDialog(-2); });
        }
    });
    return dlg.DoModal();
}

struct ExpectedControl {
    int id;
    // Both "button" and "owner-drawn" are QPushButton widgets, so the test accepts either word for
    // that class. The distinction here serves the reader.
    const char* kind;
    const char* text;
};

// The order is part of the expectation, because the test walks this table and the window's
// children side by side.
const ExpectedControl kControls[] = {
    {IDOK, "button", "OK"},
    {IDC_AUTO_PORT, "button", "Auto Port"},
    {IDC_LINK_STATE, "static", ""},
    {IDC_PORT_TEXT, "static", ""},
    {IDC_STATIC, "group", "Communication"},
    {IDC_RX, "owner-drawn", "RX"},
    {IDC_TX, "owner-drawn", "TX"},
    {IDC_STATE, "button", "State"},
};

// Creates the dialog without a modal run, so the tests can inspect the window directly. Tests that
// need a run's result use RunModal instead.
class PanelDlgTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dlg.Create(IDD_PANEL)); }
    void TearDown() override { m_dlg.DestroyWindow(); }

    QWidget* Window() { return WidgetFromHandle(m_dlg.GetSafeHwnd()); }

    CPanelDlg m_dlg;
};

TEST_F(PanelDlgTest, ControlsInTemplateOrderWithBlankStatusLines)
{
    // Stacked as the template lists them, the first on top (Qt keeps its
    // children bottom first), so the group box lies under what it frames.
    const auto children = Window()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    // The loop indexes the children by the table's size, so a different count has to stop the test
    // here.
    ASSERT_EQ(children.size(), static_cast<qsizetype>(std::size(kControls)));
    for (std::size_t i = 0; i < std::size(kControls); ++i) {
        const ExpectedControl& expected = kControls[i];
        SCOPED_TRACE(expected.text);
        // Counts from the back because of the stacking order. With eight controls, table entry 0
        // is compared with child 7 and entry 7 with child 0.
        QWidget* control = children[children.size() - 1 - static_cast<qsizetype>(i)];
        EXPECT_EQ(ControlId(control), expected.id);
        const std::string kind = expected.kind;
        QString text;
        if (auto* button = qobject_cast<QPushButton*>(control)) {
            EXPECT_TRUE(kind == "button" || kind == "owner-drawn");
            text = button->text();
        } else if (auto* label = qobject_cast<QLabel*>(control)) {
            EXPECT_EQ(kind, "static");
            text = label->text();
        } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
            EXPECT_EQ(kind, "group");
            text = group->title();
        } else {
            ADD_FAILURE() << "unexpected widget";
        }
        EXPECT_EQ(text.toStdString(), expected.text);
        EXPECT_TRUE(control->isVisible());
    }
    EXPECT_TRUE(static_cast<QPushButton*>(Control(m_dlg, IDOK))->isDefault());
    EXPECT_FALSE(static_cast<QPushButton*>(Control(m_dlg, IDC_AUTO_PORT))->isDefault());
}

// Walks the focus chain once around from OK and keeps the widgets that accept Tab. The status
// lines and the group box must not take the focus at all.
TEST_F(PanelDlgTest, TabOrderFollowsTheTemplate)
{
    std::vector<int> order;
    QWidget* first = Control(m_dlg, IDOK);
    QWidget* w = first;
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            order.push_back(ControlId(w));
        // The chain is circular, so arriving back at OK ends the walk. The limit of 20 ends it too
        // if the chain keeps passing tab stops without reaching OK again.
        w = w->nextInFocusChain();
    } while (w && w != first && order.size() < 20);
    const std::vector<int> expected{IDOK, IDC_AUTO_PORT, IDC_RX, IDC_TX, IDC_STATE};
    EXPECT_EQ(order, expected);
    for (int id : {IDC_LINK_STATE, IDC_PORT_TEXT, IDC_STATIC})
        EXPECT_EQ(Control(m_dlg, id)->focusPolicy(), Qt::NoFocus) << id;
}

TEST_F(PanelDlgTest, SizesAreDialogUnitsOfTheDialogFont)
{
    const res::DialogTemplate* dialog = res::FindDialogTemplate(IDD_PANEL);
    ASSERT_NE(dialog, nullptr);
    QWidget* window = Window();

    // Measured here, independently of the layer: the 52 letters' average
    // width, rounded, and the line height.
    const QFontMetrics metrics(window->font(), window);
    const int width52 = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing by 26 gives twice the average letter width, and adding 1 before halving rounds it.
    // A total of 390 gives 15, then 16 / 2 = 8, for a true average of 7.5.
    const int baseX = (width52 / 26 + 1) / 2;
    const int baseY = metrics.height();
    ASSERT_GT(baseX, 0);
    // Converts dialog units to pixels, rounding to nearest. Horizontal units are quarters of baseX
    // and vertical ones eighths of baseY: 129 units at a base of 15 give (1935 + 4) / 8 = 242.
    const auto px = [](int units, int base, int div) { return (units * base + div / 2) / div; };

    EXPECT_EQ(window->width(), px(320, baseX, 4));
    EXPECT_EQ(window->height(), px(129, baseY, 8));
    // Equal minimum and maximum sizes are what stop the user from resizing the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "fixed size";
    EXPECT_EQ(window->minimumSize(), window->size());

    for (const res::ControlTemplate& control : dialog->controls) {
        SCOPED_TRACE(control.caption);
        const QRect expected(px(control.x, baseX, 4), px(control.y, baseY, 8),
                             px(control.cx, baseX, 4), px(control.cy, baseY, 8));
        EXPECT_EQ(Control(m_dlg, control.id)->geometry(), expected);
    }
}

TEST_F(PanelDlgTest, CaptionFrameAndPlacement)
{
    QWidget* window = Window();
    EXPECT_EQ(window->windowTitle().toStdString(), "Zorvane");
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);

    // The available area leaves out space reserved by the desktop, and its origin need not be 0,0,
    // so the offsets have to be added in.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window->pos(), QPoint(area.x() + (area.width() - window->width()) / 2,
                                    area.y() + (area.height() - window->height()) / 2));
}

TEST_F(PanelDlgTest, IndicatorsBoundAndPlain)
{
    // The member objects and the window's children must share one handle, otherwise colouring
    // m_btnRx would not reach the button on screen.
    EXPECT_EQ(m_dlg.m_btnRx.GetSafeHwnd(), HandleFromWidget(Control(m_dlg, IDC_RX)));
    EXPECT_EQ(m_dlg.m_btnTx.GetSafeHwnd(), HandleFromWidget(Control(m_dlg, IDC_TX)));
    const QColor face = QApplication::palette().color(QPalette::Button);
    for (int id : {IDC_RX, IDC_TX}) {
        QWidget* button = Control(m_dlg, id);
        const QImage image = button->grab().toImage();
        // At a ratio of 1 a widget coordinate is also an image coordinate, which the pixel lookup
        // below relies on.
        ASSERT_EQ(image.devicePixelRatio(), 1.0);
        EXPECT_EQ(image.pixelColor(6, button->height() / 2), face) << id;
    }
}

TEST_F(PanelDlgTest, IconIsTheSharedApplicationIcon)
{
    ASSERT_NE(m_dlg.m_hIcon, nullptr);
    // Loading the icon again must give the same handle, which shows that the dialog holds the
    // shared icon and not a copy.
    EXPECT_EQ(m_dlg.m_hIcon, AfxGetApp()->LoadIcon(IDI_PANEL));
    EXPECT_EQ(IconImage(m_dlg.m_hIcon).size(), QSize(64, 64));
    EXPECT_FALSE(Window()->windowIcon().isNull());
    EXPECT_EQ(Window()->windowIcon().availableSizes(), QList<QSize>{QSize(64, 64)});
    EXPECT_EQ(m_dlg.SendMessage(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(m_dlg.m_hIcon));
    // WM_SETICON answers with the icon it replaces.
    EXPECT_EQ(m_dlg.SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_dlg.m_hIcon)),
              reinterpret_cast<LRESULT>(m_dlg.m_hIcon));
}

// Takes the same picture before and after minimising. The first must not match the icon, which
// rules out a comparison that would succeed on any window.
TEST_F(PanelDlgTest, MinimisedWindowDrawsItsIconCentred)
{
    QWidget* window = Window();
    const QImage icon = IconImage(m_dlg.m_hIcon).scaled(32, 32);
    const int x = CPanelDlg::CentredIconOrigin(window->width(), 32);
    const int y = CPanelDlg::CentredIconOrigin(window->height(), 32);

    const auto iconPixelsMatch = [&](const QImage& shot) {
        int opaque = 0, matching = 0;
        for (int j = 0; j < 32; ++j)
            for (int i = 0; i < 32; ++i) {
                // Pixels that are not fully opaque blend with the background, so they cannot be
                // compared for equality.
                if (qAlpha(icon.pixel(i, j)) != 255)
                    continue;
                ++opaque;
                matching += shot.pixel(x + i, y + j) == icon.pixel(i, j);
            }
        // Requiring at least one opaque pixel keeps a blank icon from matching everything.
        return opaque > 0 && matching == opaque;
    };

    EXPECT_FALSE(iconPixelsMatch(window->grab().toImage().convertToFormat(QImage::Format_ARGB32)));
    window->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(m_dlg.IsIconic());
    const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_TRUE(iconPixelsMatch(shot));
    // Erased first: the background where the icon is transparent.
    EXPECT_EQ(shot.pixelColor(x - 2, y - 2), window->palette().color(QPalette::Window));
}

// The expected values agree with (client - 32 + 1) / 2 in integer arithmetic. Width 37 gives 6 / 2
// = 3, and width 20 gives -11 / 2 = -5, where rounding down would give -6.
struct IconOriginCase {
    int client;
    int expected;
};

class IconOriginTest : public ::testing::TestWithParam<IconOriginCase> {};

TEST_P(IconOriginTest, CentresWithTruncationTowardZero)
{
    EXPECT_EQ(CPanelDlg::CentredIconOrigin(GetParam().client, 32), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ClientWidths, IconOriginTest,
                         ::testing::Values(IconOriginCase{36, 2}, IconOriginCase{37, 3},
                                           IconOriginCase{20, -5}, IconOriginCase{32, 0},
                                           IconOriginCase{31, 0}, IconOriginCase{29, -1}));

// How a modal run ends.
struct EndingCase {
    const char* name;
    // Runs inside the modal loop and has to end the run by itself. If it does not, RunModal
    // records a failure.
    std::function<void(CPanelDlg&)> act;
    INT_PTR result;
};

// Keys go to the focused widget, as they would from a keyboard. The fallback covers the moment
// when no widget has the focus.
QWidget* FocusOr(QWidget* fallback)
{
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus : fallback;
}

const EndingCase kEndings[] = {
    {"Enter", [](CPanelDlg& d) { QTest::keyClick(FocusOr(WidgetFromHandle(d.GetSafeHwnd())), Qt::Key_Return); }, IDOK},
    {"Enter on the keypad", [](CPanelDlg& d) { QTest::keyClick(FocusOr(WidgetFromHandle(d.GetSafeHwnd())), Qt::Key_Enter, Qt::KeypadModifier); }, IDOK},
    {"Escape", [](CPanelDlg& d) { QTest::keyClick(FocusOr(WidgetFromHandle(d.GetSafeHwnd())), Qt::Key_Escape); }, IDCANCEL},
    {"close box", [](CPanelDlg& d) { WidgetFromHandle(d.GetSafeHwnd())->close(); }, IDCANCEL},
    {"OK clicked", [](CPanelDlg& d) { QTest::mouseClick(Control(d, IDOK), Qt::LeftButton); }, IDOK},
    {"Enter while an indicator has the focus", [](CPanelDlg& d) {
         // With the focus on RX, Return must still end the run with IDOK. It belongs to the
         // default button, not to the button that happens to have the focus.
         Control(d, IDC_RX)->setFocus(Qt::TabFocusReason);
         QTest::keyClick(Control(d, IDC_RX), Qt::Key_Return);
     }, IDOK},
};

// Every case builds its own dialog, because a finished run leaves the previous one without a
// window.
TEST(PanelDlgRun, EachWayOfEndingGivesItsResult)
{
    for (const EndingCase& c : kEndings) {
        SCOPED_TRACE(c.name);
        CPanelDlg dlg;
        bool focusOnOk = false;
        const INT_PTR result = RunModal(dlg, [&] {
            // Read before the action, since some actions move the focus and all of them are meant
            // to close the window.
            focusOnOk = QApplication::focusWidget() == Control(dlg, IDOK);
            c.act(dlg);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(focusOnOk) << "the focus starts on OK";
        EXPECT_EQ(dlg.GetSafeHwnd(), nullptr) << "the window is gone after the run";
        EXPECT_EQ(dlg.m_btnRx.GetSafeHwnd(), nullptr);
    }
}

TEST(PanelDlgRun, OkReadsTheStatusLinesBackCancelDoesNot)
{
    struct Case { const char* name; Qt::Key key; INT_PTR result; const char* expected; };
    const Case cases[] = {
        {"OK", Qt::Key_Return, IDOK, "edited"},
        {"Cancel", Qt::Key_Escape, IDCANCEL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPanelDlg dlg;
        const INT_PTR result = RunModal(dlg, [&] {
            // Writes to the labels directly and leaves the members alone. The text can reach the
            // members only if ending the run copies it back, which OK does and Escape does not.
            static_cast<QLabel*>(Control(dlg, IDC_LINK_STATE))->setText(QStringLiteral("edited"));
            static_cast<QLabel*>(Control(dlg, IDC_PORT_TEXT))->setText(QStringLiteral("edited"));
            QTest::keyClick(FocusOr(WidgetFromHandle(dlg.GetSafeHwnd())), c.key);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(dlg.m_strLinkState), c.expected);
        EXPECT_EQ(std::string(dlg.m_strPortText), c.expected);
    }
}

// The opposite direction: the members are set first, and FALSE makes UpdateData push them out to
// the labels.
TEST(PanelDlgRun, UpdateDataWritesMembersToTheStatusLines)
{
    CPanelDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    dlg.m_strLinkState = "USB Active";
    dlg.m_strPortText = "Com3";
    EXPECT_TRUE(dlg.UpdateData(FALSE));
    EXPECT_EQ(static_cast<QLabel*>(Control(dlg, IDC_LINK_STATE))->text().toStdString(), "USB Active");
    EXPECT_EQ(static_cast<QLabel*>(Control(dlg, IDC_PORT_TEXT))->text().toStdString(), "Com3");
    dlg.DestroyWindow();
}

TEST(PanelDlgRun, CommandButtonsAreWiredAndLeaveTheWindowOpen)
{
    CPanelDlg dlg;
    const INT_PTR result = RunModal(dlg, [&] {
        for (int id : {IDC_AUTO_PORT, IDC_RX, IDC_TX, IDC_STATE}) {
            QTest::mouseClick(Control(dlg, id), Qt::LeftButton);
            // Checked after each click, so a button that closes the dialog is named by its id.
            EXPECT_TRUE(WidgetFromHandle(dlg.GetSafeHwnd())->isVisible()) << id;
        }
        // Escape gives IDCANCEL only if the run is still going, so the final result confirms that
        // no command button ended it.
        QTest::keyClick(WidgetFromHandle(dlg.GetSafeHwnd()), Qt::Key_Escape);
    });
    EXPECT_EQ(result, IDCANCEL);
}

} // namespace
