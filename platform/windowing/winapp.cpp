#include "platform/windowing/winapp.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/common/msgbox.h"
#include "platform/common/printable.h"
#include "platform/windowing/icon.h"
#include "platform/windowing/qt_msgbox.h"
#include "res/install_paths.h"

namespace {

CWinApp* g_app = nullptr;

// The guide at its place relative to the executable's folder (an
// installation wherever its prefix, or the build tree, which keeps its copy
// at the same place relative to the program), else where the configured
// installation puts it; empty when neither exists.
QString FindHelpFile()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    const QString beside = QDir(programDir).filePath(QString::fromUtf8(res::kHelpPathFromExecutableDir));
    if (QFileInfo(beside).isFile())
        return QFileInfo(beside).absoluteFilePath();
    const QString installed = QString::fromUtf8(res::kInstalledHelpPath);
    if (QFileInfo(installed).isFile())
        return installed;
    return QString();
}

// While it lives, the environment asks Qt for no scaling at all: the
// owner-drawn frames are rings of single pixels, which a scale factor of
// 1.5 draws one or two pixels wide at random. The window is drawn at a
// device pixel ratio of 1; a larger desktop font still makes it larger,
// through the dialog units. Qt reads these variables while the application
// is made; afterwards they are put back as they were, so that programs
// started from here (the help viewer) scale as the desktop asks.
class UnscaledEnvironment {
public:
    UnscaledEnvironment()
    {
        for (Saved& variable : m_saved) {
            if (const char* value = std::getenv(variable.name))
                variable.value = value;
        }
        ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
        ::unsetenv("QT_SCALE_FACTOR");
        ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    }
    ~UnscaledEnvironment()
    {
        for (const Saved& variable : m_saved) {
            if (variable.value)
                ::setenv(variable.name, variable.value->c_str(), 1);
            else
                ::unsetenv(variable.name);
        }
    }
    UnscaledEnvironment(const UnscaledEnvironment&) = delete;
    UnscaledEnvironment& operator=(const UnscaledEnvironment&) = delete;

private:
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    Saved m_saved[3] = {{"QT_ENABLE_HIGHDPI_SCALING", {}}, {"QT_SCALE_FACTOR", {}}, {"QT_SCREEN_SCALE_FACTORS", {}}};
};

} // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName)
{
    if (lpszAppName) {
        m_strAppName = lpszAppName;
        m_pszAppName = m_strAppName.GetString();
    }
    if (!g_app)
        g_app = this;
}

CWinApp::~CWinApp()
{
    if (g_app == this)
        g_app = nullptr;
}

CWinApp* AfxGetApp()
{
    return g_app;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::Run()
{
    QApplication::exec();
    return ExitInstance();
}

int CWinApp::ExitInstance()
{
    return 0;
}

BOOL CWinApp::Enable3dControlsStatic()
{
    return TRUE;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return LoadIconResource(static_cast<int>(nIDResource));
}

void CWinApp::OnHelp()
{
    const QString path = QString::fromUtf8(m_strHelpFilePath.GetString());
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        AfxMessageBox("Failed to launch help.");
        return;
    }
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return;
    // No viewer took it (no xdg-open, say): the guide is there all the
    // same, and its path lets the user open it by hand.
    std::fprintf(stderr, "%s: no viewer could open the user guide; it is %s\n", program_invocation_short_name,
                 Printable(m_strHelpFilePath.GetString()).c_str());
    std::fflush(stderr);
    AfxMessageBox("Failed to launch help.");
}

int AfxWinMain(int argc, char* argv[])
{
    CWinApp* app = AfxGetApp();
    if (!app)
        return -1;

    // Qt reads options (-style, -reverse, ...) from its arguments; it gets
    // the program name alone. The array must outlive the application.
    static std::string programName;
    programName = argc > 0 && argv && argv[0] ? argv[0] : program_invocation_name;
    static char* qtArgv[2];
    qtArgv[0] = programName.data();
    qtArgv[1] = nullptr;
    static int qtArgc;
    qtArgc = 1;
    std::optional<UnscaledEnvironment> unscaled(std::in_place);
    QApplication application(qtArgc, qtArgv);
    unscaled.reset();

    const QString title = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QCoreApplication::setApplicationName(title);
    QGuiApplication::setDesktopFileName(QString::fromUtf8(res::kAppStreamId));
    if (!app->m_pszAppName) {
        app->m_strAppName = CString(title.toUtf8().toStdString());
        app->m_pszAppName = app->m_strAppName.GetString();
    }
    app->m_strHelpFilePath = CString(FindHelpFile().toUtf8().toStdString());

    const MessageBoxSink previous = SetMessageBoxSink(QtMessageBoxSink());
    const int code = app->InitInstance() ? app->Run() : app->ExitInstance();
    SetMessageBoxSink(previous);
    return code;
}
