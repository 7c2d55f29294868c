// The widget of an owner-drawn button control: a QPushButton whose every
// paint is handed, as a WM_DRAWITEM with a draw record, to the dialog that
// holds it, which hands it on to the button's bound object. Private to the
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
};
