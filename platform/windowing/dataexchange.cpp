#include "platform/windowing/dataexchange.h"

#include <QWidget>

#include "platform/windowing/qt_handles.h"
#include "platform/windowing/wnd.h"
#include "platform/windowing/wnd_controls.h"

HWND CDataExchange::PrepareCtrl(int nIDC)
{
    QWidget* control = m_pDlgWnd ? DialogControl(m_pDlgWnd->GetSafeHwnd(), nIDC) : nullptr;
    if (!control) {
        m_failed = true;
        return nullptr;
    }
    return HandleFromWidget(control);
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value)
{
    HWND control = pDX->PrepareCtrl(nIDC);
    if (!control)
        return;
    CWnd text;
    // A bound control keeps its own object; an unbound one is read and
    // written through the generic window calls of a passing object.
    CWnd* wnd = CWnd::FromHandlePermanent(control);
    if (!wnd) {
        text.m_hWnd = control;
        wnd = &text;
    }
    if (pDX->m_bSaveAndValidate) {
        wnd->GetWindowText(value);
    } else {
        CString current;
        wnd->GetWindowText(current);
        if (!(current == value))
            wnd->SetWindowText(value);
    }
    if (wnd == &text)
        text.m_hWnd = nullptr;
}
