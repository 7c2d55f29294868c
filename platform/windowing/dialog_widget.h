// The widget of a dialog built from a dialog template: its controls in
// template order (which is the tab order), placed and sized in dialog units
// of the template's font, at a fixed size. Messages it turns its events
// into go to the dialog's bound object. Private to the windowing layer.
#pragma once

#include <QDialog>

#include "platform/windowing/window_host.h"

namespace res {
struct DialogTemplate;
}

class DialogWidget : public QDialog, public WindowHost {
public:
    // The dialog with all its controls, not yet shown; null (nothing left
    // behind) when the template holds a control of a kind not built here.
    static DialogWidget* Build(const res::DialogTemplate& dialog, QWidget* parent);

    // The first control in tab order that takes the focus by Tab, or null.
    QWidget* FirstTabStop() const;

    bool DefaultMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

    // Escape, the close box and anything else that rejects the dialog send
    // IDCANCEL; the bound object decides whether it ends.
    void reject() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    explicit DialogWidget(QWidget* parent);

    QPaintEvent* m_paintEvent = nullptr;
    bool m_painted = false;
    QWidget* m_firstTabStop = nullptr;
};
