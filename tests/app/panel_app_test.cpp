// The application object of the program: its start-up runs the main window
// to its end and returns FALSE, and F1 in the window reaches the
// framework's help through the application's command map.
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/PanelApp.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"

namespace {

// Drives the real application object through its blocking start-up and checks what is left
// afterwards. Each test hands RunInitInstance a scenario, which a timer runs inside the window's
// own event loop while InitInstance is still on the stack. Message boxes go to a sink that records
// their text, so none waits for a user.
class PanelAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(AfxGetApp(), &theApp);
        // The sink captures this fixture, so TearDown has to put the previous one back before the
        // fixture is destroyed.
        m_previous = SetMessageBoxSink([this](LPCTSTR text, UINT) {
            m_messages.push_back(text);
            return IDOK;
        });
    }
    void TearDown() override { SetMessageBoxSink(m_previous); }

    // Runs InitInstance; `during` acts on the main window once it is active.
    BOOL RunInitInstance(const std::function<void(QWidget* window)>& during)
    {
        // Queued before InitInstance because that call returns only once the window has closed.
        // The captures are by reference, so the timer must fire before this function returns.
        QTimer::singleShot(0, [&] {
            CWnd* main = theApp.m_pMainWnd;
            m_mainDuringRun = main != nullptr;
            QWidget* window = main ? WidgetFromHandle(main->GetSafeHwnd()) : nullptr;
            if (!window) {
                ADD_FAILURE() << "no main window";
                return;
            }
            EXPECT_TRUE(QTest::qWaitForWindowActive(window));
            during(window);
            // A scenario that leaves the window open would keep InitInstance from returning, so it
            // is reported and the window closed here.
            if (window->isVisible()) {
                ADD_FAILURE() << "the run did not end";
                window->close();
            }
        });
        return theApp.InitInstance();
    }

    std::vector<std::string> m_messages;
    MessageBoxSink m_previous;
    bool m_mainDuringRun = false;
};

TEST_F(PanelAppTest, StartUpRunsTheWindowAndReturnsFalse)
{
    struct Case { const char* name; std::function<void(QWidget*)> end; };
    // All cases run in turn on the same theApp, so from the second on they also show that start-up
    // can be repeated.
    const Case cases[] = {
        {"Escape", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }},
        {"Enter", [](QWidget*) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); }},
        {"close box", [](QWidget* w) { w->close(); }},
        {"OK", [](QWidget* w) { QTest::mouseClick(DialogControl(HandleFromWidget(w), IDOK), Qt::LeftButton); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunInitInstance(c.end), FALSE);
        EXPECT_TRUE(m_mainDuringRun);
        EXPECT_EQ(theApp.m_pMainWnd, nullptr) << "forgotten with its window";
        EXPECT_TRUE(m_messages.empty());
    }
}

TEST_F(PanelAppTest, F1ReachesTheFrameworkHelp)
{
    theApp.m_strHelpFilePath = "";
    EXPECT_EQ(RunInitInstance([&](QWidget* w) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        // The recorded failure is the proof that F1 arrived; the comparison also rejects a second
        // message.
        EXPECT_EQ(m_messages, std::vector<std::string>{"Failed to launch help."});
        QTest::keyClick(w, Qt::Key_Escape);
    }), FALSE);
}

} // namespace
