#include "platform/windowing/owner_draw_button.h"

#include <QPainter>

#include "platform/windowing/dc.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/winuser.h"
#include "platform/windowing/wnd.h"

OwnerDrawButton::OwnerDrawButton(int id, const QString& caption, QWidget* parent)
    : QPushButton(caption, parent), m_id(id)
{
    // An owner-drawn button is no push button to the dialog's default
    // handling: focusing it leaves "OK" the default, and Enter presses that.
    setAutoDefault(false);
}

void OwnerDrawButton::paintEvent(QPaintEvent*)
{
    CWnd* parent = CWnd::FromHandlePermanent(HandleFromWidget(parentWidget()));
    if (!parent)
        return;
    QPainter painter(this);
    CDC dc(&painter);

    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_BUTTON;
    item.CtlID = static_cast<UINT>(m_id);
    if (isDown())
        item.itemState |= ODS_SELECTED;
    if (hasFocus())
        item.itemState |= ODS_FOCUS;
    if (isDefault())
        item.itemState |= ODS_DEFAULT;
    if (!isEnabled())
        item.itemState |= ODS_DISABLED;
    // Qt repaints for any reason; what changed since the last request tells
    // the owner what the platform would have asked for.
    item.itemAction = ODA_DRAWENTIRE;
    if (m_drawn) {
        const UINT changed = item.itemState ^ m_drawnState;
        if (changed == ODS_FOCUS)
            item.itemAction = ODA_FOCUS;
        else if (changed == ODS_SELECTED)
            item.itemAction = ODA_SELECT;
    }
    m_drawn = true;
    m_drawnState = item.itemState;
    item.hwndItem = HandleFromWidget(this);
    item.hDC = dc.GetSafeHdc();
    item.rcItem = RECT{0, 0, width(), height()};
    parent->SendMessage(WM_DRAWITEM, static_cast<WPARAM>(m_id), reinterpret_cast<LPARAM>(&item));
}
