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
#include "tests/support/output_capture.h"
#include "tests/support/scoped_variable.h"

namespace {

// Runs CWinApp::OnHelp with a guide that opens, one that no viewer takes, and paths that hold no
// guide file, and checks three outlets: the file URL handler, the message box sink and standard
// error. The fixture hooks the first two around each test. A test sets m_strHelpFilePath, starts
// capturing descriptor 2, calls OnHelp, and then reads the captured text with Finish.
constexpr const char* kNoViewer = ": no viewer could open the user guide; it is ";

std::size_t Count(const std::string& all, const std::string& text)
{
    std::size_t count = 0;
    // The search resumes past the whole match, so overlaps count once: "aa" is found once in
    // "aaa". The text must not be empty, or the position would never advance.
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

// Receives what the desktop services would have opened.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    // Qt calls this by the name given to setUrlHandler in SetUp, so it must stay a slot and keep
    // that name.
    void open(const QUrl& url) { urls.push_back(url); }
};

class HelpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Answering IDOK here lets OnHelp go on without a user. The sink that was set before is
        // kept for TearDown.
        m_previous = SetMessageBoxSink([this](LPCTSTR text, UINT type) {
            m_messages.push_back(text);
            m_types.push_back(type);
            return IDOK;
        });
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_recorder, "open");
    }
    void TearDown() override
    {
        // Both hooks point into this fixture, so they must go before its members are destroyed.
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
    // The temporary stream closes at the end of the statement, so the file is complete before
    // OnHelp looks for it.
    std::ofstream(path) << "<html></html>";
    m_app.m_strHelpFilePath = path.c_str();
    testsupport::OutputCapture err(2);
    m_app.OnHelp();
    EXPECT_EQ(err.Finish().find(kNoViewer), std::string::npos);
    // Fatal on failure, because the next check indexes the first element.
    ASSERT_EQ(m_recorder.urls.size(), 1u);
    EXPECT_EQ(m_recorder.urls[0], QUrl::fromLocalFile(QString::fromStdString(path)));
    EXPECT_TRUE(m_messages.empty());
}

// No viewer at all: no handler, and nothing on PATH to open a file with
// (xdg-open and the desktops' own). The box comes as before, and standard
// error names the guide, once.
TEST_F(HelpTest, NamesTheGuideOnStandardErrorWhenNoViewerTakesIt)
{
    QTemporaryDir dir;
    QTemporaryDir emptyFolder;
    ASSERT_TRUE(dir.isValid() && emptyFolder.isValid());
    const std::string path = dir.filePath(QStringLiteral("guide.html")).toStdString();
    std::ofstream(path) << "<html></html>";
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    testsupport::ScopedVariable noOpener("PATH", emptyFolder.path().toStdString());
    m_app.m_strHelpFilePath = path.c_str();

    testsupport::OutputCapture err(2);
    m_app.OnHelp();
    const std::string said = err.Finish();

    EXPECT_EQ(m_messages, std::vector<std::string>{"Failed to launch help."});
    EXPECT_EQ(Count(said, std::string(program_invocation_short_name) + kNoViewer + path + "\n"), 1u) << said;
    EXPECT_TRUE(m_recorder.urls.empty());
}

TEST_F(HelpTest, SaysSoWhenThereIsNoGuide)
{
    QTemporaryDir dir;
    const struct { const char* name; std::string path; } cases[] = {
        {"none found", ""},
        {"gone since", dir.filePath(QStringLiteral("missing.html")).toStdString()},
        {"a folder", dir.path().toStdString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied on each pass so that the comparison below sees this case's box alone; m_types
        // keeps growing, hence back().
        m_messages.clear();
        m_app.m_strHelpFilePath = c.path.c_str();
        testsupport::OutputCapture err(2);
        m_app.OnHelp();
        EXPECT_EQ(err.Finish().find(kNoViewer), std::string::npos) << "no guide to name";
        EXPECT_EQ(m_messages, std::vector<std::string>{"Failed to launch help."});
        EXPECT_EQ(m_types.back(), MB_OK | MB_ICONWARNING);
    }
    EXPECT_TRUE(m_recorder.urls.empty());
}

} // namespace

#include "help_test.moc"
