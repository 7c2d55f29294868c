// CPanelApp: the application. Its start-up runs the main window modally
// and returns FALSE, so the program ends when the window closes, without a
// message loop of its own. F1's help command is the framework's OnHelp.
#pragma once

#include "platform/windowing/afxwin.h"

class CPanelApp : public CWinApp {
public:
    CPanelApp();
    ~CPanelApp() override;

    // Runs CPanelDlg to its end; always FALSE.
    BOOL InitInstance() override;

protected:
    DECLARE_MESSAGE_MAP()
};

// The one application object.
extern CPanelApp theApp;
