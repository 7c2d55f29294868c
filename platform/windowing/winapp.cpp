#include "platform/windowing/winapp.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/common/msgbox.h"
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
    if (path.isEmpty() || !QFileInfo(path).isFile() ||
        !QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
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
    QApplication application(qtArgc, qtArgv);

    const QString title = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    QCoreApplication::setApplicationName(title);
    QGuiApplication::setDesktopFileName(title);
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
