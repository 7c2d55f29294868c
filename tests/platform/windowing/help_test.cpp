// The framework's help command: the user guide opened with the desktop's
// viewer, or the message when there is none.
#include <QDesktopServices>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/windowing/afxwin.h"

namespace {

// Receives what the desktop services would have opened.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    // Found by its name as a string in setUrlHandler, so it must remain a slot called open that
    // takes a QUrl.
    void open(const QUrl& url) { urls.push_back(url); }
};

class HelpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Records the text and type of each message and answers IDOK, so no box opens and waits
        // for a click.
        m_previous = SetMessageBoxSink([this](LPCTSTR text, UINT type) {
            m_messages.push_back(text);
            m_types.push_back(type);
            return IDOK;
        });
        // Takes over the file scheme, so no real viewer starts and the recorder gets the URL
        // instead.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_recorder, "open");
    }
    void TearDown() override
    {
        // The handler refers to m_recorder, so it is removed before the fixture's members are
        // destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        SetMessageBoxSink(m_previous);
    }

    CWinApp m_app;
    UrlRecorder m_recorder;
    std::vector<std::string> m_messages;
    std::vector<UINT> m_types;
    MessageBoxSink m_previous;
};

TEST_F(HelpTest, OpensTheGuideWhenItExists)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("guide.html")).toStdString();
    // The temporary stream closes at the end of this statement, so the guide is completely written
    // before OnHelp looks for it.
    std::ofstream(path) << "<html></html>";
    m_app.m_strHelpFilePath = path.c_str();
    m_app.OnHelp();
    ASSERT_EQ(m_recorder.urls.size(), 1u);
    EXPECT_EQ(m_recorder.urls[0], QUrl::fromLocalFile(QString::fromStdString(path)));
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(HelpTest, SaysSoWhenThereIsNoGuide)
{
    QTemporaryDir dir;
    // An empty path, a path where nothing exists, and a folder. The last one exists, so existence
    // alone must not count as having a guide.
    const struct { const char* name; std::string path; } cases[] = {
        {"none found", ""},
        {"gone since", dir.filePath(QStringLiteral("missing.html")).toStdString()},
        {"a folder", dir.path().toStdString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_messages.clear();
        m_app.m_strHelpFilePath = c.path.c_str();
        m_app.OnHelp();
        EXPECT_EQ(m_messages, std::vector<std::string>{"Failed to launch help."});
        // m_types is not cleared between the cases, so the newest entry is the one that belongs to
        // this message.
        EXPECT_EQ(m_types.back(), MB_OK | MB_ICONWARNING);
    }
    EXPECT_TRUE(m_recorder.urls.empty());
}

} // namespace

#include "help_test.moc"
