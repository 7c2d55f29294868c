#include "platform/windowing/dialog_widget.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/common/button_ids.h"
#include "platform/common/diagnostics.h"
#include "platform/windowing/dialog_font.h"
#include "platform/windowing/dialog_template_format.h"
#include "platform/windowing/first_paint_hook.h"
#include "platform/windowing/owner_draw_button.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/window_styles.h"
#include "platform/windowing/winuser.h"
#include "platform/windowing/wnd.h"
#include "platform/windowing/wnd_controls.h"

namespace {

constexpr std::uint32_t kDisabledStyle = 0x08000000;  // WS_DISABLED

FirstPaintHook& CurrentFirstPaintHook()
{
    static FirstPaintHook hook;
    return hook;
}

// A group box as the dialog's platform draws it: an etched frame on the
// control's own rectangle, except that its top line runs through the middle
// of the title's height, so the frame stays clear of the controls that the
// template places just below its top. The title, on the window's
// background, breaks the line. Qt's own group box puts the title above the
// frame instead and pushes the frame down onto those controls.
class GroupBoxControl : public QGroupBox {
public:
    using QGroupBox::QGroupBox;

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Where the title's background starts, and the background it keeps
        // on either side of the text.
        constexpr int kTitleIndentPx = 7;
        constexpr int kTitlePaddingPx = 2;

        QPainter painter(this);
        const QFontMetrics metrics(font(), this);
        const QColor shadow = palette().color(QPalette::Dark);
        const QColor highlight = palette().color(QPalette::Light);
        const int left = 0;
        const int top = metrics.height() / 2;
        const int right = width();
        const int bottom = height();

        // Lines as spans of whole pixels, right and bottom excluded: the
        // highlight ring one pixel right of and below the shadow ring, the
        // shadow drawn last where the two cross.
        const auto ring = [&painter](int l, int t, int r, int b, const QColor& colour) {
            if (r <= l || b <= t)
                return;
            painter.fillRect(QRect(l, t, r - l, 1), colour);
            painter.fillRect(QRect(l, t, 1, b - t), colour);
            painter.fillRect(QRect(l, b - 1, r - l, 1), colour);
            painter.fillRect(QRect(r - 1, t, 1, b - t), colour);
        };
        ring(left + 1, top + 1, right, bottom, highlight);
        ring(left, top, right - 1, bottom - 1, shadow);

        const QString text = title();
        if (text.isEmpty())
            return;
        const int textLeft = kTitleIndentPx + kTitlePaddingPx;
        const int textRight = std::min(textLeft + metrics.horizontalAdvance(text), right - kTitleIndentPx);
        if (textRight <= textLeft)
            return;
        painter.fillRect(QRect(kTitleIndentPx, 0, textRight + kTitlePaddingPx - kTitleIndentPx, metrics.height()),
                         palette().color(QPalette::Window));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRect(textLeft, 0, textRight - textLeft, metrics.height()),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextShowMnemonic, text);
    }
};

void Send(QWidget* dialog, UINT message, WPARAM wParam, LPARAM lParam = 0)
{
    if (CWnd* owner = CWnd::FromHandlePermanent(HandleFromWidget(dialog)))
        owner->SendMessage(message, wParam, lParam);
}

QWidget* BuildControl(const res::ControlTemplate& control, QWidget* dialog)
{
    const QString caption = QString::fromUtf8(control.caption ? control.caption : "");
    if (control.controlClass == res::ControlClass::Static) {
        if ((control.style & 0x1F) != SS_LEFT)
            return nullptr;
        auto* label = new QLabel(caption, dialog);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setWordWrap(true);  // a left-aligned static breaks its lines at words
        return label;
    }
    switch (control.style & BS_TYPEMASK) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON: {
        auto* button = new QPushButton(caption, dialog);
        button->setAutoDefault(true);
        return button;
    }
    case BS_OWNERDRAW:
        return new OwnerDrawButton(control.id, caption, dialog);
    case BS_GROUPBOX:
        return new GroupBoxControl(caption, dialog);
    default:
        return nullptr;
    }
}

} // namespace

DialogWidget::DialogWidget(QWidget* parent) : QDialog(parent) {}

DialogWidget* DialogWidget::Build(const res::DialogTemplate& dialog, QWidget* parent)
{
    auto widget = std::unique_ptr<DialogWidget>(new DialogWidget(parent));

    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint;
    if ((dialog.style & WS_CAPTION) == WS_CAPTION)
        flags |= Qt::WindowTitleHint;
    if (dialog.style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    widget->setWindowFlags(flags);
    widget->setWindowTitle(QString::fromUtf8(dialog.caption ? dialog.caption : ""));
    widget->setFont(DialogFont(dialog));
    widget->setSizeGripEnabled(false);

    const QSize base = DialogBaseUnits(widget->font(), widget.get());
    const auto toPixels = [&](int x, int y, int cx, int cy) {
        return QRect(MulDiv(x, base.width(), 4), MulDiv(y, base.height(), 8),
                     MulDiv(cx, base.width(), 4), MulDiv(cy, base.height(), 8));
    };
    widget->setFixedSize(toPixels(0, 0, dialog.cx, dialog.cy).size());

    std::vector<QWidget*> created;
    QWidget* previousTabStop = nullptr;
    for (const res::ControlTemplate& control : dialog.controls) {
        QWidget* child = BuildControl(control, widget.get());
        if (!child) {
            CString text;
            text.Format("dialog %d: control %d is of a kind the window cannot show", dialog.id, control.id);
            Diagnostic(text);
            return nullptr;
        }
        TagDialogControl(child, control.id);
        child->setGeometry(toPixels(control.x, control.y, control.cx, control.cy));
        child->setEnabled((control.style & kDisabledStyle) == 0);
        child->setVisible((control.style & WS_VISIBLE) != 0);
        const bool isButton = qobject_cast<QPushButton*>(child) != nullptr;
        if (control.style & WS_TABSTOP) {
            child->setFocusPolicy(Qt::StrongFocus);
            if (previousTabStop)
                QWidget::setTabOrder(previousTabStop, child);
            else
                widget->m_firstTabStop = child;
            previousTabStop = child;
        } else {
            // A push button without a tab stop still takes the focus when clicked.
            child->setFocusPolicy(isButton ? Qt::ClickFocus : Qt::NoFocus);
        }
        if ((control.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && control.controlClass == res::ControlClass::Button)
            static_cast<QPushButton*>(child)->setDefault(true);
        if (auto* button = qobject_cast<QPushButton*>(child)) {
            const int id = control.id;
            QWidget* dialogWidget = widget.get();
            QObject::connect(button, &QPushButton::clicked, dialogWidget, [dialogWidget, button, id] {
                Send(dialogWidget, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                     reinterpret_cast<LPARAM>(HandleFromWidget(button)));
            });
        }
        created.push_back(child);
    }
    // The first control of a template lies on top of those after it: the
    // group box must not cover the controls it frames.
    for (QWidget* child : created)
        child->lower();
    return widget.release();
}

QWidget* DialogWidget::FirstTabStop() const
{
    return m_firstTabStop;
}

bool DialogWidget::DefaultMessage(UINT message, WPARAM, LPARAM, LRESULT* pResult)
{
    if (message == WM_PAINT) {
        if (m_paintEvent)
            QDialog::paintEvent(m_paintEvent);
        *pResult = 0;
        return true;
    }
    return false;
}

void DialogWidget::reject()
{
    Send(this, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(IDCANCEL), BN_CLICKED));
}

void DialogWidget::paintEvent(QPaintEvent* event)
{
    QPaintEvent* outer = m_paintEvent;
    m_paintEvent = event;
    if (CWnd::FromHandlePermanent(HandleFromWidget(this)))
        Send(this, WM_PAINT, 0);
    else
        QDialog::paintEvent(event);
    m_paintEvent = outer;
    if (!m_painted) {
        m_painted = true;
        if (const FirstPaintHook& hook = CurrentFirstPaintHook())
            hook(HandleFromWidget(this));
    }
}

void DialogWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F1 && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        Send(this, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ID_HELP), CN_COMMAND));
        return;
    }
    QDialog::keyPressEvent(event);
}

QFont DialogFont(const res::DialogTemplate& dialog)
{
    const int points = dialog.pointSize > 0 ? dialog.pointSize : 8;
    QFont font(QString::fromUtf8(dialog.fontFace ? dialog.fontFace : ""), points);
    if (dialog.weight > 0)
        font.setWeight(static_cast<QFont::Weight>(dialog.weight < 100 ? 100 : dialog.weight > 900 ? 900 : dialog.weight));
    font.setItalic(dialog.italic);
    // The template's face is a bitmap font; text in whole pixels keeps that
    // look, and an owner-drawn caption's engraved copies exact.
    font.setStyleStrategy(QFont::NoAntialias);
    if (QFontInfo(font).family().compare(font.family(), Qt::CaseInsensitive) == 0)
        return font;
    QFont fallback(QStringLiteral("Sans Serif"), points);
    fallback.setStyleHint(QFont::SansSerif, QFont::NoAntialias);
    fallback.setWeight(font.weight());
    fallback.setItalic(dialog.italic);
    return fallback;
}

QSize DialogBaseUnits(const QFont& font, const QPaintDevice* device)
{
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const QFontMetrics metrics(font, const_cast<QPaintDevice*>(device));
    const int width = metrics.horizontalAdvance(letters);
    return QSize((width / 26 + 1) / 2, metrics.height());
}

FirstPaintHook SetFirstPaintHook(FirstPaintHook hook)
{
    FirstPaintHook previous = std::move(CurrentFirstPaintHook());
    CurrentFirstPaintHook() = std::move(hook);
    return previous;
}
