// The program's entry around an application object: InitInstance once,
// its result deciding whether a message loop runs, the application name,
// and arguments that Qt never sees.
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QStyle>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windowing/afxwin.h"
#include "res/install_paths.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

// Runs AfxWinMain around a probe application and checks what the entry sets up, returns and leaves
// behind. Constructing a CProbeApp is enough for the entry to find it. Its InitInstance copies
// Qt's state into members, because the Qt application is gone again once Run returns. Tests set
// m_result beforehand to choose between ending at once and entering the message loop, then read
// the copies.
class CProbeApp : public CWinApp {
public:
    BOOL m_result = FALSE;
    int m_initCalls = 0;
    int m_exitCalls = 0;
    QStringList m_arguments;
    QString m_name;
    QString m_desktopFile;
    QString m_style;
    Qt::LayoutDirection m_direction = Qt::LeftToRight;
    bool m_sinkInstalled = false;
    std::string m_title;

    BOOL InitInstance() override
    {
        ++m_initCalls;
        m_arguments = QCoreApplication::arguments();
        m_name = QCoreApplication::applicationName();
        m_desktopFile = QGuiApplication::desktopFileName();
        m_style = QApplication::style()->name();
        m_direction = QGuiApplication::layoutDirection();
        // A std::string must not be built from a null pointer, so a missing name is stored as
        // empty.
        m_title = m_pszAppName ? m_pszAppName : "";
        // Setting a sink returns the one before it, so the current sink is read by swapping in an
        // empty one and putting it straight back.
        const MessageBoxSink current = SetMessageBoxSink(nullptr);
        m_sinkInstalled = static_cast<bool>(current);
        SetMessageBoxSink(current);
        // A quit called directly here would be lost, as the loop has not started; the timer fires
        // once it runs and ends it.
        if (m_result)
            QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        return m_result;
    }
    int ExitInstance() override
    {
        ++m_exitCalls;
        // Both kinds of run are expected to return this 7, which shows that the entry's result
        // comes from ExitInstance.
        return 7;
    }
};

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_home.Error().empty()) << m_home.Error(); }

    // Taking args by value gives the strings writable storage that lasts for the whole call, which
    // the argv pointers need. The closing null is not part of the count.
    int Run(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return AfxWinMain(static_cast<int>(args.size()), argv.data());
    }

    // Declared before m_app, so the directory is set up before the application object and removed
    // after it.
    sim::ScopedPortsDirectory m_home{sim::Home::Whole};
    CProbeApp m_app;
};

TEST_F(EntryTest, FalseFromInitInstanceEndsWithoutALoop)
{
    std::vector<std::string> messages;
    const MessageBoxSink before = SetMessageBoxSink([&](LPCTSTR text, UINT) {
        messages.push_back(text);
        return IDOK;
    });
    EXPECT_EQ(Run({"/somewhere/zorvane"}), 7);
    EXPECT_EQ(m_app.m_initCalls, 1);
    EXPECT_EQ(m_app.m_exitCalls, 1);
    EXPECT_TRUE(m_app.m_sinkInstalled);
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the Qt application is gone";
    AfxMessageBox("after");
    EXPECT_EQ(messages, std::vector<std::string>{"after"}) << "the sink before the entry is back";
    SetMessageBoxSink(before);
}

TEST_F(EntryTest, TrueFromInitInstanceRunsTheLoop)
{
    m_app.m_result = TRUE;
    EXPECT_EQ(Run({"zorvane"}), 7);
    EXPECT_EQ(m_app.m_initCalls, 1);
    EXPECT_EQ(m_app.m_exitCalls, 1);
}

TEST_F(EntryTest, TheApplicationIsNamedAfterTheExecutable)
{
    Run({"whatever-argv0-says"});
    // The C library takes this name from the real process start, so the argv[0] passed to Run does
    // not affect it. The base name drops the folder and the last suffix: "/x/a.b.c" gives "a.b".
    const std::string expected =
        QFileInfo(QString::fromUtf8(program_invocation_name)).completeBaseName().toStdString();
    EXPECT_EQ(m_app.m_name.toStdString(), expected);
    EXPECT_EQ(m_app.m_title, expected);
    // The window names its desktop entry, whatever the executable is called.
    EXPECT_EQ(m_app.m_desktopFile.toStdString(), res::kAppStreamId);
}

TEST_F(EntryTest, ArgumentsChangeNothing)
{
    // A first run without options records the style to compare with; the same object is used
    // again, so its counter is reset in between.
    Run({"zorvane"});
    const QString style = m_app.m_style;

    m_app.m_initCalls = 0;
    // Qt would act on -reverse, -style and -platform if it saw them; -reverse, for one, would turn
    // the layout right to left.
    Run({"zorvane", "--help", "-reverse", "-style", "windows", "-platform", "minimal", "foo"});
    EXPECT_EQ(m_app.m_initCalls, 1);
    EXPECT_EQ(m_app.m_arguments, QStringList{QStringLiteral("zorvane")});
    EXPECT_EQ(m_app.m_direction, Qt::LeftToRight);
    EXPECT_EQ(m_app.m_style, style);
    EXPECT_EQ(QGuiApplication::platformName(), QString()) << "no application left behind";
}

// Stands outside the fixture because EntryTest's m_app would itself be the application object.
TEST(EntryWithoutApp, NoApplicationObject)
{
    char name[] = "zorvane";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(AfxWinMain(1, argv), -1);
}

} // namespace
