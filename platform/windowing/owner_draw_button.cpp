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
    item.itemAction = ODA_DRAWENTIRE;
    if (isDown())
        item.itemState |= ODS_SELECTED;
    if (hasFocus())
        item.itemState |= ODS_FOCUS;
    if (isDefault())
        item.itemState |= ODS_DEFAULT;
    if (!isEnabled())
        item.itemState |= ODS_DISABLED;
    item.hwndItem = HandleFromWidget(this);
    item.hDC = dc.GetSafeHdc();
    item.rcItem = RECT{0, 0, width(), height()};
    parent->SendMessage(WM_DRAWITEM, static_cast<WPARAM>(m_id), reinterpret_cast<LPARAM>(&item));
}
