// The controls of a dialog by template id: how CWnd::SubclassDlgItem and
// the data exchange find the control that an id names. A dialog built from
// a template tags each control it creates with the control's id.
#pragma once

#include "platform/windowing/windef.h"

class QWidget;

// The direct child of the dialog tagged with the id; null when there is
// none or the handle is null.
QWidget* DialogControl(HWND dialog, int id);

// The id a dialog tagged the control with; 0 for any other widget and for null.
int ControlId(const QWidget* control);

// Tags a control that a dialog creates from its template with the id.
void TagDialogControl(QWidget* control, int id);
