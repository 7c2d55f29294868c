// CWinApp: the application object, and the entry that runs it.
//
// The program defines exactly one object of a class derived from CWinApp,
// constructed before main runs. AfxWinMain creates the Qt application
// around it, calls its InitInstance once and, when that returns TRUE, runs
// the message loop until the program quits; FALSE ends the program at once.
#pragma once

#include "platform/common/afxstring.h"
#include "platform/windowing/cmdtarget.h"
#include "platform/windowing/windef.h"

class CWnd;

class CWinApp : public CCmdTarget {
public:
    // The first object constructed becomes the application (AfxGetApp).
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;

    // The main window; cleared when its window is destroyed.
    CWnd* m_pMainWnd = nullptr;

    // The application title: the executable's file name without folder and
    // extension, set by AfxWinMain when no name was given.
    LPCTSTR m_pszAppName = nullptr;

    // The user guide that OnHelp opens; set by AfxWinMain to the first of
    // the places it is installed that exists (empty: none).
    CString m_strHelpFilePath;

    // Set-up; returns FALSE to end the program without a message loop.
    virtual BOOL InitInstance();
    // The message loop; returns ExitInstance's value when it ends.
    virtual int Run();
    // Clean-up at the end; returns the process exit code (0).
    virtual int ExitInstance();

    // The shared icon of the resource id; null when there is none.
    HICON LoadIcon(UINT nIDResource) const;

    // Opens the user guide with the desktop's viewer; when there is no guide
    // or it cannot be opened, says "Failed to launch help." in a message box,
    // and when no viewer took a guide that is there, prints its path on
    // standard error first.
    void OnHelp();

protected:
    // The three-dimensional look of dialogs: the toolkit always draws it,
    // so there is nothing to switch on. Returns TRUE.
    BOOL Enable3dControlsStatic();

    DECLARE_MESSAGE_MAP()

private:
    CString m_strAppName;
    friend int AfxWinMain(int argc, char* argv[]);
};

// The application object, or null when none is constructed.
CWinApp* AfxGetApp();

// The program's entry. Qt is given the program name only, so no argument
// changes what the program does. Returns the exit code: InitInstance's
// failure or the end of Run gives ExitInstance's value; -1 when there is no
// application object.
int AfxWinMain(int argc, char* argv[]);
