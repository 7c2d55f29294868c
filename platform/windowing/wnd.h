// CWnd: a C++ object bound to one window of the windowing layer.
//
// A window is a widget; the object receives the window's messages through
// WindowProc and its message maps, and anything its maps leave goes to the
// platform's default handling (DefWindowProc). An object is bound to a
// window either by creating it (CDialog) or by SubclassDlgItem on a control
// that a dialog created; it is unbound when the window is destroyed or the
// object is, whichever comes first.
#pragma once

#include "platform/common/afxstring.h"
#include "platform/windowing/cmdtarget.h"
#include "platform/windowing/windef.h"
#include "platform/windowing/winuser.h"

class CDataExchange;

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;

    // The bound window, or null.
    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The object bound to the window, or null when none is (or for null).
    static CWnd* FromHandlePermanent(HWND window);

    // Runs the message through this object's WindowProc now and returns its
    // result; 0 without doing anything when no window is bound.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // The platform's default handling of the message being handled now (the
    // innermost one sent to this object); 0 when none is being handled.
    LRESULT Default();

    // TRUE while the window is minimised.
    BOOL IsIconic() const;

    // The client area: 0, 0, width, height. All zero without a window.
    void GetClientRect(LPRECT rect) const;

    // A repaint of the whole window soon (rect is not looked at beyond
    // null: every paint of our windows is whole); FALSE without a window.
    BOOL InvalidateRect(LPCRECT rect, BOOL erase = TRUE);

    // The window text (a control's caption, a dialog's title) as UTF-8 into
    // the buffer, cut to maxCount - 1 bytes on a character boundary and
    // terminated; returns its length. 0 and an empty buffer without a window.
    int GetWindowText(LPSTR buffer, int maxCount) const;
    void GetWindowText(CString& text) const;
    // Replaces the window text; nothing happens without a window.
    void SetWindowText(LPCTSTR text);

    // Binds this object to the parent's control with the id. FALSE, and
    // nothing bound, when the parent has no such control, the control is
    // already bound, or this object already has a window.
    BOOL SubclassDlgItem(UINT nID, CWnd* pParent);

    // Moves data between members and controls through DoDataExchange:
    // controls to members when bSaveAndValidate, else members to controls.
    // FALSE when a control that DoDataExchange names does not exist (the
    // members already exchanged keep their new values).
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    // Starts the window's timer nIDEvent (not 0): WM_TIMER with that id in
    // wParam comes from the message loop every nElapse milliseconds (never
    // sooner than that after the start or the last one) until
    // KillTimer or the window's end. A timer of that id that runs already
    // starts over with the new period. Returns nIDEvent; 0 without a
    // window or for id 0. There is no timer procedure: lpfnTimer must be
    // null.
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, void (*lpfnTimer)() = nullptr);
    // Stops that timer: no WM_TIMER of it comes after this returns, also
    // when it is called from the timer's own message. FALSE when the window
    // has no such timer.
    BOOL KillTimer(UINT_PTR nIDEvent);

    // Destroys the window and every control in it, unbinding their objects.
    // FALSE when there is no window. A window that this object only
    // subclassed is unbound, not destroyed.
    virtual BOOL DestroyWindow();

protected:
    virtual void DoDataExchange(CDataExchange* pDX);

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // TRUE with *pResult set when a map entry handled the message.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    // Routes WM_COMMAND to OnCmdMsg with the id and notification code.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    // A notification that the parent hands back to this control's object
    // (WM_DRAWITEM); TRUE when it was handled.
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

    // Binds the window to this object; FALSE if either is bound already.
    BOOL Attach(HWND window);
    // Unbinds and returns the window (null if there was none).
    HWND Detach();

    // TRUE when this object created its window and so destroys it.
    BOOL m_bOwnsWindow = FALSE;

    friend class CDataExchange;
};
