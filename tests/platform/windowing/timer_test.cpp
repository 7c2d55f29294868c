// A window's timers: WM_TIMER with the timer's id reaches OnTimer through
// the message map from the message loop, again and again until KillTimer
// (also from inside OnTimer), and never after the window has gone.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/windowing/afxwin.h"
#include "res/resource.h"

namespace {

class CTimedDlg : public CDialog {
public:
    CTimedDlg() : CDialog(IDD_PANEL) {}

    std::vector<UINT_PTR> m_fired;
    UINT_PTR m_killOnFire = 0; // the timer that OnTimer stops when it fires

    void OnTimer(UINT_PTR nIDEvent)
    {
        m_fired.push_back(nIDEvent);
        if (nIDEvent == m_killOnFire) {
            EXPECT_TRUE(KillTimer(nIDEvent));
        }
    }

    int Count(UINT_PTR id) const
    {
        int n = 0;
        for (UINT_PTR fired : m_fired)
            n += fired == id;
        return n;
    }

protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTimedDlg, CDialog)
    ON_WM_TIMER()
END_MESSAGE_MAP()

bool RunUntil(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 10000);
}

TEST(TimerTest, EachTimerFiresWithItsIdUntilKilled)
{
    CTimedDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    EXPECT_EQ(dlg.SetTimer(7, 1), 7u);
    EXPECT_EQ(dlg.SetTimer(9, 1), 9u);
    ASSERT_TRUE(RunUntil([&] { return dlg.Count(7) >= 2 && dlg.Count(9) >= 2; }));
    EXPECT_TRUE(dlg.KillTimer(7));
    EXPECT_FALSE(dlg.KillTimer(7)) << "killed twice";
    const int seven = dlg.Count(7);
    const int nine = dlg.Count(9);
    ASSERT_TRUE(RunUntil([&] { return dlg.Count(9) >= nine + 3; }));
    EXPECT_EQ(dlg.Count(7), seven) << "a killed timer fired";
    EXPECT_TRUE(dlg.KillTimer(9));
    dlg.DestroyWindow();
}

TEST(TimerTest, KillTimerInsideOnTimerEndsIt)
{
    CTimedDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    dlg.m_killOnFire = 3;
    ASSERT_EQ(dlg.SetTimer(3, 1), 3u);
    ASSERT_EQ(dlg.SetTimer(4, 1), 4u); // a witness that time goes on
    ASSERT_TRUE(RunUntil([&] { return dlg.Count(4) >= 5; }));
    EXPECT_EQ(dlg.Count(3), 1);
    // Set again after its kill, the same id runs again.
    ASSERT_EQ(dlg.SetTimer(3, 1), 3u);
    ASSERT_TRUE(RunUntil([&] { return dlg.Count(3) == 2; }));
    dlg.DestroyWindow();
}

// Set again before it fires, a timer starts over: one timer, not two.
TEST(TimerTest, SettingARunningTimerAgainRestartsIt)
{
    CTimedDlg dlg;
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    dlg.m_killOnFire = 5;
    ASSERT_EQ(dlg.SetTimer(5, 60000), 5u);
    ASSERT_EQ(dlg.SetTimer(5, 1), 5u);
    ASSERT_EQ(dlg.SetTimer(6, 1), 6u);
    ASSERT_TRUE(RunUntil([&] { return dlg.Count(6) >= 5; }));
    EXPECT_EQ(dlg.Count(5), 1) << "the new period did not take, or the first timer lives on";
    EXPECT_FALSE(dlg.KillTimer(5));
    dlg.DestroyWindow();
}

TEST(TimerTest, NoWindowNoTimer)
{
    CTimedDlg dlg;
    EXPECT_EQ(dlg.SetTimer(1, 1), 0u);
    EXPECT_FALSE(dlg.KillTimer(1));
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    EXPECT_EQ(dlg.SetTimer(0, 1), 0u) << "id 0";
    ASSERT_EQ(dlg.SetTimer(2, 1), 2u);
    dlg.DestroyWindow();
    QTest::qWait(50);
    EXPECT_EQ(dlg.Count(2), 0) << "fired after its window went";
    EXPECT_FALSE(dlg.KillTimer(2));
}

} // namespace
