#include "platform/windowing/wnd.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QIcon>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "platform/windowing/dataexchange.h"
#include "platform/windowing/dc.h"
#include "platform/windowing/icon_image.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/qt_text.h"
#include "platform/windowing/winapp.h"
#include "platform/windowing/window_host.h"
#include "platform/windowing/wnd_controls.h"

namespace {

// Which C++ object each window is bound to.
std::unordered_map<const QWidget*, CWnd*>& PermanentMap()
{
    static std::unordered_map<const QWidget*, CWnd*> map;
    return map;
}

// The message each object is handling now, innermost first, for Default().
struct CurrentMessage {
    CWnd* wnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    const CurrentMessage* outer;
};
const CurrentMessage* g_currentMessage = nullptr;

const char kBigIconProperty[] = "zorvaneBigIcon";
const char kTimerIdProperty[] = "zorvaneTimerId";
const char kSmallIconProperty[] = "zorvaneSmallIcon";

QString WindowTextOf(const QWidget* widget)
{
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (const auto* group = qobject_cast<const QGroupBox*>(widget))
        return group->title();
    return widget->windowTitle();
}

} // namespace

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd()
{
    if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == this)
        app->m_pMainWnd = nullptr;
    if (m_bOwnsWindow && m_hWnd)
        CWnd::DestroyWindow();
    else
        Detach();
}

CWnd* CWnd::FromHandlePermanent(HWND window)
{
    if (!window)
        return nullptr;
    const auto& map = PermanentMap();
    const auto found = map.find(WidgetFromHandle(window));
    return found == map.end() ? nullptr : found->second;
}

BOOL CWnd::Attach(HWND window)
{
    QWidget* widget = WidgetFromHandle(window);
    if (!widget || m_hWnd || FromHandlePermanent(window))
        return FALSE;
    PermanentMap()[widget] = this;
    m_hWnd = window;
    // A control can go with its parent without our noticing; forget the
    // binding then instead of keeping a dangling handle.
    // The connection stays after a Detach; it then finds nothing to forget.
    QObject::connect(widget, &QObject::destroyed, [widget](QObject*) {
        auto& map = PermanentMap();
        const auto found = map.find(widget);
        if (found != map.end()) {
            found->second->m_hWnd = nullptr;
            map.erase(found);
        }
    });
    return TRUE;
}

HWND CWnd::Detach()
{
    HWND window = m_hWnd;
    if (!window)
        return nullptr;
    QWidget* widget = WidgetFromHandle(window);
    PermanentMap().erase(widget);
    m_hWnd = nullptr;
    return window;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!m_hWnd)
        return 0;
    const CurrentMessage current{this, message, wParam, lParam, g_currentMessage};
    g_currentMessage = &current;
    const LRESULT result = WindowProc(message, wParam, lParam);
    g_currentMessage = current.outer;
    return result;
}

LRESULT CWnd::Default()
{
    for (const CurrentMessage* m = g_currentMessage; m; m = m->outer) {
        if (m->wnd == this)
            return DefWindowProc(m->message, m->wParam, m->lParam);
    }
    return 0;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam))
            return FALSE;
        *pResult = 1;
        return TRUE;
    }
    const AFX_MSGMAP_ENTRY* entry = FindMessageEntry(message, 0, 0);
    if (!entry)
        return FALSE;
    switch (entry->nSig) {
    case AfxSig::vv:
        (this->*entry->pfn)();
        *pResult = 0;
        return TRUE;
    case AfxSig::hv:
        *pResult = reinterpret_cast<LRESULT>((this->*entry->pfnIcon)());
        return TRUE;
    case AfxSig::vw:
        (this->*entry->pfnId)(static_cast<UINT_PTR>(wParam));
        *pResult = 0;
        return TRUE;
    case AfxSig::end:
        break;
    }
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM /*lParam*/)
{
    const auto value = static_cast<DWORD>(wParam);
    return OnCmdMsg(LOWORD(value), HIWORD(value));
}

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*)
{
    return FALSE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    QWidget* widget = WidgetFromHandle(m_hWnd);
    if (!widget)
        return 0;
    if (auto* host = dynamic_cast<WindowHost*>(widget)) {
        LRESULT result = 0;
        if (host->DefaultMessage(message, wParam, lParam, &result))
            return result;
    }
    switch (message) {
    case WM_DRAWITEM: {
        // The owner-draw request goes back to the control's own object.
        auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        CWnd* control = item ? FromHandlePermanent(item->hwndItem) : nullptr;
        LRESULT result = 0;
        return control && control->OnChildNotify(message, wParam, lParam, &result) ? TRUE : FALSE;
    }
    case WM_SETICON: {
        const char* property = wParam == ICON_BIG ? kBigIconProperty : kSmallIconProperty;
        const auto previous = widget->property(property).value<quintptr>();
        auto* icon = reinterpret_cast<HICON>(lParam);
        widget->setProperty(property, QVariant::fromValue(reinterpret_cast<quintptr>(icon)));
        // Qt keeps one icon a window in all its sizes.
        if (icon)
            widget->setWindowIcon(QIcon(QPixmap::fromImage(IconImage(icon))));
        return static_cast<LRESULT>(previous);
    }
    case WM_ICONERASEBKGND: {
        CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(wParam));
        if (!dc || !dc->Painter())
            return 0;
        dc->Painter()->fillRect(widget->rect(), widget->palette().brush(widget->backgroundRole()));
        return 1;
    }
    default:
        return 0;
    }
}

BOOL CWnd::IsIconic() const
{
    const QWidget* widget = WidgetFromHandle(m_hWnd);
    return widget && widget->isMinimized() ? TRUE : FALSE;
}

void CWnd::GetClientRect(LPRECT rect) const
{
    if (!rect)
        return;
    const QWidget* widget = WidgetFromHandle(m_hWnd);
    *rect = widget ? RECT{0, 0, widget->width(), widget->height()} : RECT{0, 0, 0, 0};
}

BOOL CWnd::InvalidateRect(LPCRECT rect, BOOL erase)
{
    return ::InvalidateRect(m_hWnd, rect, erase);
}

int CWnd::GetWindowText(LPSTR buffer, int maxCount) const
{
    if (!buffer || maxCount < 1)
        return 0;
    const QWidget* widget = WidgetFromHandle(m_hWnd);
    if (!widget) {
        buffer[0] = '\0';
        return 0;
    }
    return CopyUtf8(WindowTextOf(widget), buffer, maxCount);
}

void CWnd::GetWindowText(CString& text) const
{
    const QWidget* widget = WidgetFromHandle(m_hWnd);
    text = widget ? CString(WindowTextOf(widget).toUtf8().toStdString()) : CString();
}

namespace {

// A static one text line high shows its whole line. The dialog's font here
// is not the one its layout was made for, and is wider: a line that no
// longer fits would break at its last word and lose that word below the
// control's bottom edge ("USB Active" would read "USB"). Such a line grows
// to the right, within the window, and goes back to its own width when the
// text is short again.
void FitSingleLine(QLabel* label)
{
    static const char* const kOwnWidth = "zorvaneOwnWidth";
    if (!label->property(kOwnWidth).isValid())
        label->setProperty(kOwnWidth, label->width());
    const int ownWidth = label->property(kOwnWidth).toInt();
    const QFontMetrics metrics(label->font());
    if (label->height() >= 2 * metrics.height())
        return;
    const int needed = metrics.horizontalAdvance(label->text()) + 2 * label->margin() + 1;
    const int room = label->parentWidget() ? label->parentWidget()->width() - label->x() : needed;
    label->resize(std::max(ownWidth, std::min(needed, room)), label->height());
}

} // namespace

void CWnd::SetWindowText(LPCTSTR text)
{
    QWidget* widget = WidgetFromHandle(m_hWnd);
    if (!widget)
        return;
    const QString value = QString::fromUtf8(text ? text : "");
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setText(value);
    else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(value);
        FitSingleLine(label);
        // A static line shows its new text at once, even when the window's
        // thread goes on to block on the serial line (a scan does, for up to
        // sixteen seconds) before it handles the next paint request.
        if (label->isVisible())
            label->repaint();
    }
    else if (auto* group = qobject_cast<QGroupBox*>(widget))
        group->setTitle(value);
    else
        widget->setWindowTitle(value);
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent)
{
    if (m_hWnd || !pParent)
        return FALSE;
    QWidget* control = DialogControl(pParent->GetSafeHwnd(), static_cast<int>(nID));
    if (!control)
        return FALSE;
    return Attach(HandleFromWidget(control));
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate)
{
    if (!m_hWnd)
        return FALSE;
    CDataExchange exchange(this, bSaveAndValidate);
    DoDataExchange(&exchange);
    return exchange.Failed() ? FALSE : TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

namespace {

// The running timer of the window with that id, or null. A stopped timer
// loses its id at once, though the object goes only later.
QTimer* FindTimer(QWidget* widget, UINT_PTR id)
{
    for (QTimer* timer : widget->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
        const QVariant value = timer->property(kTimerIdProperty);
        if (value.isValid() && value.value<quintptr>() == id)
            return timer;
    }
    return nullptr;
}

} // namespace

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse, void (*lpfnTimer)())
{
    QWidget* widget = WidgetFromHandle(m_hWnd);
    if (!widget || nIDEvent == 0 || lpfnTimer)
        return 0;
    QTimer* timer = FindTimer(widget, nIDEvent);
    if (!timer) {
        timer = new QTimer(widget);
        // Never before its time: a coarse timer may run out a few percent
        // early.
        timer->setTimerType(Qt::PreciseTimer);
        timer->setProperty(kTimerIdProperty, QVariant::fromValue(static_cast<quintptr>(nIDEvent)));
        QObject::connect(timer, &QTimer::timeout, widget, [widget, nIDEvent] {
            if (CWnd* owner = FromHandlePermanent(HandleFromWidget(widget)))
                owner->SendMessage(WM_TIMER, static_cast<WPARAM>(nIDEvent));
        });
    }
    timer->start(static_cast<int>(std::min<UINT>(nElapse, static_cast<UINT>(INT_MAX))));
    return nIDEvent;
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent)
{
    QWidget* widget = WidgetFromHandle(m_hWnd);
    QTimer* timer = widget ? FindTimer(widget, nIDEvent) : nullptr;
    if (!timer)
        return FALSE;
    timer->stop();
    timer->setProperty(kTimerIdProperty, QVariant());
    // Its own timeout may be what is running now.
    timer->deleteLater();
    return TRUE;
}

BOOL CWnd::DestroyWindow()
{
    if (!m_hWnd)
        return FALSE;
    QWidget* widget = WidgetFromHandle(m_hWnd);
    if (!m_bOwnsWindow) {
        Detach();
        return TRUE;
    }
    // Unbind the controls' objects first: they outlive the window.
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        if (CWnd* bound = FromHandlePermanent(HandleFromWidget(child)))
            bound->Detach();
    }
    if (CWinApp* app = AfxGetApp(); app && app->m_pMainWnd == this)
        app->m_pMainWnd = nullptr;
    Detach();
    m_bOwnsWindow = FALSE;
    delete widget;
    return TRUE;
}
