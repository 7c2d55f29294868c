// The widget of an owner-drawn button control: a QPushButton whose every
// paint is handed, as a WM_DRAWITEM with a draw record, to the dialog that
// holds it, which hands it on to the button's bound object. The request
// names ODA_FOCUS or ODA_SELECT when only the focus or only the pressed
// state changed since the last one, else ODA_DRAWENTIRE. Private to the
// windowing layer.
#pragma once

#include <QPushButton>

class OwnerDrawButton : public QPushButton {
public:
    OwnerDrawButton(int id, const QString& caption, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_id;
    bool m_drawn = false;
    unsigned m_drawnState = 0;  // itemState of the last draw request
};
