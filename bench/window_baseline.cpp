// The baseline of the start-up measurement: a minimal Qt Widgets dialog of
// about the window's make-up (push buttons, two labels, a group box), which
// closes right after its first paint.
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>

namespace {

class FirstPaintCloser : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            auto* window = static_cast<QWidget*>(watched);
            QMetaObject::invokeMethod(window, [window] { window->close(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool m_seen = false;
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Baseline"));
    dialog.setFixedSize(560, 210);
    const struct { const char* text; int x, y; } buttons[] = {
        {"OK", 432, 158}, {"Auto Port", 436, 41}, {"RX", 91, 59}, {"TX", 226, 59}, {"State", 161, 114},
    };
    for (const auto& b : buttons)
        (new QPushButton(QString::fromUtf8(b.text), &dialog))->setGeometry(b.x, b.y, 88, 23);
    (new QLabel(QStringLiteral("------"), &dialog))->setGeometry(446, 80, 58, 13);
    (new QLabel(QStringLiteral("------"), &dialog))->setGeometry(446, 101, 67, 13);
    (new QGroupBox(QStringLiteral("Communication"), &dialog))->setGeometry(422, 23, 112, 119);
    FirstPaintCloser closer;
    dialog.installEventFilter(&closer);
    return dialog.exec() == QDialog::Rejected ? 0 : 1;
}
