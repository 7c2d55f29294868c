// CDataExchange and DDX_Text: moving a window's member strings to and from
// its controls, in the direction that UpdateData asks for.
#pragma once

#include "platform/common/afxstring.h"
#include "platform/windowing/windef.h"

class CWnd;

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

    BOOL m_bSaveAndValidate;  // TRUE: controls to members
    CWnd* m_pDlgWnd;

    // The window's control with the id; null, and the exchange marked
    // failed, when it has none.
    HWND PrepareCtrl(int nIDC);

    bool Failed() const { return m_failed; }

private:
    bool m_failed = false;
};

// Saving: value becomes the control's text. Loading: the control's text
// becomes value, set only when it differs, so an unchanged line is not
// repainted. A missing control changes nothing and fails the exchange.
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
