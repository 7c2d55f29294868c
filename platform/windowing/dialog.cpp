/*
 * Builds a dialog's window from a template, runs it and hands back its result. DoModal and Create
 * share CreateWindowFromTemplate, which attaches the widget before OnInitDialog runs, so that the
 * controls can already be filled there. OK and Cancel commands reach OnOK and OnCancel through the
 * message map and finish in EndDialog, which records the result and closes or hides the window.
 * DoModal destroys the window itself; one made by Create stays until it is destroyed separately.
 */
#include "platform/windowing/dialog.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "platform/common/button_ids.h"
#include "platform/windowing/dialog_widget.h"
#include "platform/windowing/program_resources.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/winapp.h"
#include "platform/windowing/window_styles.h"

// The entries name wrappers that call the virtual OnOK and OnCancel, so a derived class only has
// to override those.
BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, CDialog::CallOnOK)
    ON_COMMAND(IDCANCEL, CDialog::CallOnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog()
{
    // The derived part of the object is already gone here, so virtual calls made during this
    // teardown do not reach its overrides.
    if (m_hWnd)
        DestroyWindow();
}

BOOL CDialog::CreateWindowFromTemplate(UINT nIDTemplate)
{
    if (m_hWnd || !QApplication::instance())
        return FALSE;
    const res::DialogTemplate* dialog = FindDialogResource(static_cast<int>(nIDTemplate));
    if (!dialog)
        return FALSE;
    QWidget* parent = m_pParentWnd ? WidgetFromHandle(m_pParentWnd->GetSafeHwnd()) : nullptr;
    DialogWidget* widget = DialogWidget::Build(*dialog, parent);
    if (!widget)
        return FALSE;
    Attach(HandleFromWidget(widget));
    m_bOwnsWindow = TRUE;
    // -1 means not ended yet. Without the reset, an IDOK left from an earlier run would make
    // DoModal skip the next one.
    m_nModalResult = -1;

    if (OnInitDialog()) {
        if (QWidget* first = widget->FirstTabStop())
            first->setFocus(Qt::TabFocusReason);
    }
    if (!m_hWnd)
        return FALSE;

    // A template at 0, 0 without a placing style opens centred: over the
    // owner when there is one, else in the screen's work area.
    constexpr std::uint32_t placing = DS_CENTER | DS_CENTERMOUSE | DS_ABSALIGN;
    if (dialog->x == 0 && dialog->y == 0 && !(dialog->style & placing)) {
        QRect area;
        if (parent)
            area = parent->frameGeometry();
        else if (const QScreen* screen = QGuiApplication::primaryScreen())
            area = screen->availableGeometry();
        // The area stays invalid when there is neither an owner nor a screen, and the window is
        // then not moved. For an area at x 100, 800 wide, a 300 wide dialog goes to 100 + 250 =
        // 350.
        if (area.isValid()) {
            const QSize size = widget->size();
            widget->move(area.x() + (area.width() - size.width()) / 2,
                         area.y() + (area.height() - size.height()) / 2);
        }
    }
    return TRUE;
}

INT_PTR CDialog::DoModal()
{
    if (!CreateWindowFromTemplate(m_nIDHelp))
        return -1;
    auto* widget = static_cast<DialogWidget*>(WidgetFromHandle(m_hWnd));
    // EndDialog inside OnInitDialog ends the run before it starts.
    if (m_nModalResult == -1) {
        m_bInModalRun = true;
        widget->exec();
        m_bInModalRun = false;
    }
    // The result comes from EndDialog, not from exec, so it also covers a dialog ended during
    // OnInitDialog.
    const int result = m_nModalResult;
    DestroyWindow();
    return result;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd)
{
    m_nIDHelp = nIDTemplate;
    m_pParentWnd = pParentWnd;
    if (!CreateWindowFromTemplate(nIDTemplate))
        return FALSE;
    // Needs no null check: creation above fails when this same lookup finds nothing.
    const res::DialogTemplate* dialog = FindDialogResource(static_cast<int>(nIDTemplate));
    if (dialog->style & WS_VISIBLE)
        WidgetFromHandle(m_hWnd)->show();
    return TRUE;
}

void CDialog::EndDialog(int nResult)
{
    m_nModalResult = nResult;
    QWidget* widget = WidgetFromHandle(m_hWnd);
    if (!widget)
        return;
    // Only a modal run has an event loop for done to end. Otherwise, OnInitDialog included, hiding
    // is enough and the window stays attached.
    if (m_bInModalRun)
        static_cast<DialogWidget*>(widget)->done(nResult);
    else
        widget->hide();
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // A failed exchange keeps the dialog open.
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

BOOL CDialog::OnCmdMsg(UINT nID, int nCode)
{
    if (CWnd::OnCmdMsg(nID, nCode))
        return TRUE;
    // Commands that the dialog does not handle go on to the application.
    CWinApp* app = AfxGetApp();
    return app ? app->OnCmdMsg(nID, nCode) : FALSE;
}
