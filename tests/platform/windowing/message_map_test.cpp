// Message maps and command routing: a class's entries before its base's,
// window messages to their handlers, commands that a dialog leaves going on
// to the application, and F1 as the help command.
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windowing/afxwin.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"

namespace {

// Sends clicks, keys and messages to a dialog and records in one shared list which handlers ran.
// The map of CDerivedDlg comes before that of CBaseDlg, and commands that neither takes go on to
// CTestApp, so the names in the list show how far each one travelled. The fixture empties the list
// and creates the dialog before each test, and its CTestApp must be the current application.
std::vector<std::string> g_calls;

class CTestApp : public CWinApp {
public:
    void OnHelpCommand() { g_calls.push_back("app help"); }
    void OnAppOnly() { g_calls.push_back("app only"); }
    void OnShared() { g_calls.push_back("app shared"); }

    DECLARE_MESSAGE_MAP()
};

// 0x7001 is mapped here alone, while 0x7002 is also in CDerivedDlg's map, so the application's
// OnShared must not run for a command sent to that dialog.
BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
    ON_COMMAND(ID_HELP, CTestApp::OnHelpCommand)
    ON_COMMAND(0x7001, CTestApp::OnAppOnly)
    ON_COMMAND(0x7002, CTestApp::OnShared)
END_MESSAGE_MAP()

class CBaseDlg : public CDialog {
public:
    CBaseDlg() : CDialog(IDD_PANEL) {}

protected:
    void OnBaseState() { g_calls.push_back("base state"); }
    // CDerivedDlg maps the same button, so "base rx" in the list would mean that the base map was
    // searched first.
    void OnBaseRx() { g_calls.push_back("base rx"); }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CBaseDlg, CDialog)
    ON_BN_CLICKED(IDC_STATE, OnBaseState)
    ON_BN_CLICKED(IDC_RX, OnBaseRx)
END_MESSAGE_MAP()

class CDerivedDlg : public CBaseDlg {
public:
    // Just a recognisable non-null value to compare with; the tests never draw it.
    HICON m_icon = reinterpret_cast<HICON>(0x1234);

protected:
    void OnRx() { g_calls.push_back("derived rx"); }
    void OnShared() { g_calls.push_back("dialog shared"); }
    void OnPaint()
    {
        // Recorded before Default passes the message on, so "paint" comes ahead of anything the
        // default handling might add.
        g_calls.push_back("paint");
        Default();
    }
    HCURSOR OnQueryDragIcon() { return m_icon; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDerivedDlg, CBaseDlg)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_RX, OnRx)
    ON_COMMAND(0x7002, CDerivedDlg::OnShared)
END_MESSAGE_MAP()

class MessageMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        ASSERT_EQ(AfxGetApp(), &m_app);
        ASSERT_TRUE(m_dlg.Create(IDD_PANEL));
    }
    void TearDown() override { m_dlg.DestroyWindow(); }

    QWidget* Control(int id) { return DialogControl(m_dlg.GetSafeHwnd(), id); }

    // Declared before m_dlg, so the application exists before the dialog and outlives it.
    CTestApp m_app;
    CDerivedDlg m_dlg;
};

TEST_F(MessageMapTest, ClicksReachTheMostDerivedHandler)
{
    QTest::mouseClick(Control(IDC_RX), Qt::LeftButton);
    QTest::mouseClick(Control(IDC_STATE), Qt::LeftButton);
    QTest::mouseClick(Control(IDC_AUTO_PORT), Qt::LeftButton);  // mapped nowhere
    EXPECT_EQ(g_calls, (std::vector<std::string>{"derived rx", "base state"}));
}

TEST_F(MessageMapTest, CommandsTheDialogLeavesGoToTheApplication)
{
    // The result is 1 when some map took the command and 0 when none did, as with 0x7003 below.
    EXPECT_EQ(m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(0x7001, CN_COMMAND)), 1);
    EXPECT_EQ(m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(0x7002, CN_COMMAND)), 1);
    EXPECT_EQ(m_dlg.SendMessage(WM_COMMAND, MAKEWPARAM(0x7003, CN_COMMAND)), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"app only", "dialog shared"}));
}

TEST_F(MessageMapTest, F1AloneIsTheHelpCommand)
{
    QWidget* window = WidgetFromHandle(m_dlg.GetSafeHwnd());
    // The key goes to the OK button, not the dialog, so this also covers F1 pressed while a
    // control has the focus.
    QTest::keyClick(Control(IDOK), Qt::Key_F1);
    QTest::keyClick(window, Qt::Key_F1, Qt::ShiftModifier);
    QTest::keyClick(window, Qt::Key_F1, Qt::ControlModifier);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"app help"}));
    QTest::keyClick(window, Qt::Key_F1);
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(MessageMapTest, WindowMessagesReachTheirHandlers)
{
    EXPECT_EQ(m_dlg.SendMessage(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(m_dlg.m_icon));
    // Grabbing renders the window at once, which brings the paint message without waiting for the
    // event loop.
    WidgetFromHandle(m_dlg.GetSafeHwnd())->grab();
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls.front(), "paint");
}

TEST_F(MessageMapTest, MessagesWithoutAWindowDoNothing)
{
    CDerivedDlg unshown;
    // m_icon is not null, so a result of 0 shows that the handler did not run.
    EXPECT_EQ(unshown.SendMessage(WM_QUERYDRAGICON), 0);
    EXPECT_EQ(unshown.Default(), 0);
    EXPECT_TRUE(g_calls.empty());
}

} // namespace
