#include "app/PanelApp.h"

#include "panel/PanelDlg.h"

BEGIN_MESSAGE_MAP(CPanelApp, CWinApp)
    ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

CPanelApp theApp;

CPanelApp::CPanelApp() = default;

CPanelApp::~CPanelApp() = default;

BOOL CPanelApp::InitInstance()
{
    Enable3dControlsStatic();

    CPanelDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();

    // The window has closed: end the program rather than start a loop.
    return FALSE;
}
