// CDialog: a dialog window built from a dialog template.
//
// DoModal builds the window from the template, lets OnInitDialog set it up,
// opens it centred and runs it until EndDialog; OK (the default button,
// Enter) reads the controls back into the members and ends with IDOK;
// Escape and the close box end with IDCANCEL. F1 sends the help command
// ID_HELP, which goes to the dialog's maps and then to the application's.
#pragma once

#include "platform/windowing/wnd.h"

class CDialog : public CWnd {
public:
    CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Runs the dialog modally and returns the value it was ended with
    // (IDOK, IDCANCEL, or what EndDialog was given); -1, with no window
    // shown, when there is no such template, no application to show it in,
    // or the template cannot be built. The window is destroyed on return.
    virtual INT_PTR DoModal();

    // Builds the window from the template and initialises it as DoModal
    // does, shown if the template says so, without a modal run. FALSE, and
    // no window, on the failures of DoModal.
    BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);

    // Ends the dialog with the result; a modal run returns it. The window
    // is hidden at once and destroyed when the run returns.
    void EndDialog(int nResult);

    // Writes the members to the controls (UpdateData(FALSE)); TRUE asks for
    // the focus on the first tab-stop control.
    virtual BOOL OnInitDialog();

protected:
    // UpdateData(TRUE), then EndDialog(IDOK) if it succeeded.
    virtual void OnOK();
    // EndDialog(IDCANCEL).
    virtual void OnCancel();

    BOOL OnCmdMsg(UINT nID, int nCode) override;

    DECLARE_MESSAGE_MAP()

    UINT m_nIDHelp;  // the template id, also the help topic
    CWnd* m_pParentWnd;

private:
    void CallOnOK() { OnOK(); }
    void CallOnCancel() { OnCancel(); }
    BOOL CreateWindowFromTemplate(UINT nIDTemplate);

    int m_nModalResult = -1;
    bool m_bInModalRun = false;
};
