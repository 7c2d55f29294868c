// CButton: a push button control. For an owner-drawn button (BS_OWNERDRAW)
// the platform paints nothing itself: each paint of the control becomes a
// DrawItem call on the object bound to it, with the button's state.
#pragma once

#include "platform/windowing/wnd.h"

class CButton : public CWnd {
public:
    CButton() = default;
    ~CButton() override;

    // Paints the whole control on lpDrawItemStruct->hDC. The base draws
    // nothing, so an owner-drawn button whose class does not override it
    // shows only its parent's background.
    virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);

protected:
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

    DECLARE_MESSAGE_MAP()
};
