/*
 * Keeps each control's template id as a dynamic property on the widget itself, so there is no
 * separate table to keep in step and an id goes away with its widget.
 */
#include "platform/windowing/wnd_controls.h"

#include <QVariant>
#include <QWidget>

#include "platform/windowing/qt_handles.h"

namespace {

const char kControlIdProperty[] = "zorvaneControlId";

} // namespace

QWidget* DialogControl(HWND dialog, int id)
{
    QWidget* widget = WidgetFromHandle(dialog);
    if (!widget)
        return nullptr;
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QVariant value = child->property(kControlIdProperty);
        // Without isValid() an untagged child, whose value reads as 0, would match id 0.
        if (value.isValid() && value.toInt() == id)
            return child;
    }
    return nullptr;
}

int ControlId(const QWidget* control)
{
    const QVariant value = control ? control->property(kControlIdProperty) : QVariant();
    return value.isValid() ? value.toInt() : 0;
}

void TagDialogControl(QWidget* control, int id)
{
    if (control)
        control->setProperty(kControlIdProperty, id);
}
