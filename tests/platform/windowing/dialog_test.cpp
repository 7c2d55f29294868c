// Dialogs built from templates: what fails and how, data exchange, the end
// of a modal run, and the Qt message box.
#include <QAbstractButton>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>

#include "platform/windowing/afxwin.h"
#include "platform/windowing/dialog_font.h"
#include "platform/windowing/qt_handles.h"
#include "platform/windowing/qt_msgbox.h"
#include "platform/windowing/wnd_controls.h"
#include "res/dialog_template.h"
#include "res/resource.h"

namespace {

// Builds dialogs from the panel template, or from numbers that no template has, and checks
// creation, control binding, text exchange, modal results, the message box and the dialog font.
// Tests of a modeless dialog call Create and finish with DestroyWindow. Where a modal run needs
// input, a zero-delay timer is queued first, because DoModal blocks and its event loop has to run
// the lambda that clicks or closes. Handles are turned back into Qt widgets, so the checks see
// what the user would see. The font tests work from template data and create no dialog.
TEST(DialogTest, NoTemplateNoWindow)
{
    CDialog missing(4711);
    // A template that cannot be found gives -1 from DoModal and FALSE from Create, and neither
    // attempt leaves a handle behind.
    EXPECT_EQ(missing.DoModal(), -1);
    EXPECT_EQ(missing.GetSafeHwnd(), nullptr);
    EXPECT_FALSE(missing.Create(4711));
    EXPECT_EQ(missing.GetSafeHwnd(), nullptr);
}

TEST(DialogTest, SubclassDlgItemBindsOnceAndOnlyExistingControls)
{
    CDialog dlg(IDD_PANEL);
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    CButton rx, again, missing, unparented;
    EXPECT_TRUE(rx.SubclassDlgItem(IDC_RX, &dlg));
    EXPECT_EQ(CWnd::FromHandlePermanent(rx.GetSafeHwnd()), &rx);
    EXPECT_FALSE(again.SubclassDlgItem(IDC_RX, &dlg)) << "already bound";
    // IDC_TX is still free at this point, so the refusal comes from rx holding a window already,
    // not from the control.
    EXPECT_FALSE(rx.SubclassDlgItem(IDC_TX, &dlg)) << "object already has a window";
    EXPECT_FALSE(missing.SubclassDlgItem(4242, &dlg));
    // The failed attempt above left IDC_TX unbound, so the null parent is the reason for this
    // refusal.
    EXPECT_FALSE(unparented.SubclassDlgItem(IDC_TX, nullptr));
    EXPECT_EQ(missing.GetSafeHwnd(), nullptr);
    dlg.DestroyWindow();
    EXPECT_EQ(rx.GetSafeHwnd(), nullptr) << "unbound with its window";
}

TEST(DialogTest, WindowTextOfControls)
{
    CDialog dlg(IDD_PANEL);
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    CButton tx;
    ASSERT_TRUE(tx.SubclassDlgItem(IDC_TX, &dlg));
    char buffer[512];
    // The count leaves out the terminating zero: "TX" gives 2, not 3.
    EXPECT_EQ(tx.GetWindowText(buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "TX");
    tx.SetWindowText("Transmit");
    CString text;
    tx.GetWindowText(text);
    EXPECT_EQ(std::string(text), "Transmit");
    dlg.GetWindowText(text);
    EXPECT_EQ(std::string(text), "Zorvane");
    dlg.DestroyWindow();
    // The buffer still holds "TX" from the first call, so the empty string shows that a call
    // without a window writes the terminator as well as returning 0.
    EXPECT_EQ(tx.GetWindowText(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
}

// Exchanges one string with the link-state line, and optionally one with a
// control the template does not have.
class CExchangeDlg : public CDialog {
public:
    explicit CExchangeDlg(bool withMissing) : CDialog(IDD_PANEL), m_withMissing(withMissing) {}
    CString m_strLine = "first";
    CString m_strMissing;
    bool m_withMissing;

protected:
    // One function serves both directions: UpdateData(FALSE) copies the members to the controls
    // and UpdateData(TRUE) copies them back. The link-state line comes first, so it has been
    // exchanged by the time the missing control 4242 makes the exchange fail.
    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Text(pDX, IDC_LINK_STATE, m_strLine);
        if (m_withMissing)
            DDX_Text(pDX, 4242, m_strMissing);
    }
};

// Needs a created dialog whose link-state control is a QLabel, as the cast and the result are not
// checked.
QString LineText(CDialog& dlg)
{
    return static_cast<QLabel*>(DialogControl(dlg.GetSafeHwnd(), IDC_LINK_STATE))->text();
}

TEST(DataExchangeTest, BothDirections)
{
    CExchangeDlg dlg(false);
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    // No UpdateData call has been made here yet; Create ran the exchange itself and carried the
    // member's starting value to the label.
    EXPECT_EQ(LineText(dlg).toStdString(), "first") << "written at initialisation";
    dlg.m_strLine = "second";
    EXPECT_TRUE(dlg.UpdateData(FALSE));
    EXPECT_EQ(LineText(dlg).toStdString(), "second");
    // The bytes C3 AF are one character in UTF-8, so getting both back in the member shows that
    // label text is converted to UTF-8 and not to one byte per character.
    static_cast<QLabel*>(DialogControl(dlg.GetSafeHwnd(), IDC_LINK_STATE))->setText(QString::fromUtf8("th\xC3\xAF" "rd"));
    EXPECT_TRUE(dlg.UpdateData(TRUE));
    EXPECT_EQ(std::string(dlg.m_strLine), "th\xC3\xAF" "rd");
    dlg.DestroyWindow();
    EXPECT_FALSE(dlg.UpdateData(TRUE)) << "no window";
}

TEST(DataExchangeTest, MissingControlFailsTheExchange)
{
    CExchangeDlg dlg(true);
    // Creation succeeds although the exchange at initialisation already meets the missing control.
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    dlg.m_strLine = "kept going";
    EXPECT_FALSE(dlg.UpdateData(FALSE));
    EXPECT_EQ(LineText(dlg).toStdString(), "kept going");
    dlg.DestroyWindow();
}

TEST(DataExchangeTest, OkStaysOpenWhenTheExchangeFails)
{
    CExchangeDlg dlg(true);
    bool openAfterOk = false;
    // Runs inside DoModal's loop. The click on OK fails its exchange and must leave the window
    // visible; the close that follows is what lets DoModal return, and makes the result IDCANCEL.
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(DialogControl(dlg.GetSafeHwnd(), IDOK), Qt::LeftButton);
        openAfterOk = WidgetFromHandle(dlg.GetSafeHwnd())->isVisible();
        WidgetFromHandle(dlg.GetSafeHwnd())->close();
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(openAfterOk);
}

class CEndsAtOnceDlg : public CDialog {
public:
    CEndsAtOnceDlg() : CDialog(IDD_PANEL) {}
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        // 42 is neither IDOK nor IDCANCEL, so seeing it returned by DoModal proves that the code
        // given here is kept, although the run ends before the window is shown.
        EndDialog(42);
        return TRUE;
    }
};

TEST(DialogTest, EndDialogDuringInitialisationEndsTheRunBeforeItShows)
{
    CEndsAtOnceDlg dlg;
    EXPECT_EQ(dlg.DoModal(), 42);
    EXPECT_EQ(dlg.GetSafeHwnd(), nullptr);
}

TEST(DialogTest, TheMainWindowIsForgottenWithItsWindow)
{
    CWinApp app;
    ASSERT_EQ(AfxGetApp(), &app);
    {
        CDialog dlg(IDD_PANEL);
        app.m_pMainWnd = &dlg;
        QTimer::singleShot(0, [&] { WidgetFromHandle(dlg.GetSafeHwnd())->close(); });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        // dlg is still alive in this block, so the pointer was cleared by the end of the window
        // and not by the destructor.
        EXPECT_EQ(app.m_pMainWnd, nullptr);
    }
    {
        // No window ever made: the object's end clears it.
        CDialog missing(4711);
        app.m_pMainWnd = &missing;
        EXPECT_EQ(missing.DoModal(), -1);
    }
    EXPECT_EQ(app.m_pMainWnd, nullptr);
}

TEST(MessageBoxTest, WarningWithOneOkModalToTheMainWindow)
{
    CWinApp app;
    CDialog dlg(IDD_PANEL);
    ASSERT_TRUE(dlg.Create(IDD_PANEL));
    app.m_pMainWnd = &dlg;
    QCoreApplication::setApplicationName(QStringLiteral("zorvane"));
    // The sink outlasts this test unless it is put back, which is why the previous one is kept and
    // restored at the end.
    const MessageBoxSink previous = SetMessageBoxSink(QtMessageBoxSink());

    bool seen = false;
    // AfxMessageBox blocks until the box is answered, so the checks and the click on OK must be
    // queued before it. A failed ASSERT_NE returns from the lambda alone, and seen then stays
    // false.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->text().toStdString(), "Com port not found");
        EXPECT_EQ(box->windowTitle().toStdString(), "zorvane");
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box->parentWidget(), WidgetFromHandle(dlg.GetSafeHwnd()));
        // Window modality blocks the parent window checked above, not every window of the
        // application.
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        box->button(QMessageBox::Ok)->click();
    });
    EXPECT_EQ(AfxMessageBox("Com port not found", MB_OK), IDOK);
    EXPECT_TRUE(seen);

    SetMessageBoxSink(previous);
    dlg.DestroyWindow();
}

} // namespace

namespace {

// Changes a copy, so the panel template that the other tests look up keeps its own font.
res::DialogTemplate WithFont(const char* face, int points, int weight)
{
    res::DialogTemplate dialog = *res::FindDialogTemplate(IDD_PANEL);
    dialog.fontFace = face;
    dialog.pointSize = points;
    dialog.weight = weight;
    return dialog;
}

TEST(DialogFontTest, TemplateFaceWhenInstalledElseSansSerif)
{
    const res::DialogTemplate* panel = res::FindDialogTemplate(IDD_PANEL);
    const QFont font = DialogFont(*panel);
    EXPECT_EQ(font.pointSize(), 8);
    EXPECT_TRUE(font.styleStrategy() & QFont::NoAntialias);
    // QFont::family gives back the name that was asked for, while QFontInfo names the font really
    // used. The two agree only when the face is installed, and that decides which branch applies.
    const bool installed =
        QFontInfo(QFont(QStringLiteral("MS Sans Serif"))).family().compare(QStringLiteral("MS Sans Serif"), Qt::CaseInsensitive) == 0;
    if (installed) {
        EXPECT_EQ(font.family().toStdString(), "MS Sans Serif");
    } else {
        EXPECT_EQ(font.family().toStdString(), "Sans Serif");
        EXPECT_EQ(font.styleHint(), QFont::SansSerif);
    }

    // A face that is installed here is kept, with the template's size and weight.
    const QFont dejavu = DialogFont(WithFont("DejaVu Sans", 9, 700));
    EXPECT_EQ(dejavu.family().toStdString(), "DejaVu Sans");
    EXPECT_EQ(dejavu.pointSize(), 9);
    // Template weight 700 becomes Bold, and the 0 used below becomes Normal.
    EXPECT_EQ(dejavu.weight(), QFont::Bold);
    const QFont missing = DialogFont(WithFont("No Such Face Anywhere", 8, 0));
    EXPECT_EQ(missing.family().toStdString(), "Sans Serif");
    EXPECT_EQ(missing.weight(), QFont::Normal);
}

TEST(DialogFontTest, BaseUnitsAreTheRoundedAverageLetterWidthAndTheLineHeight)
{
    const QFont font = DialogFont(*res::FindDialogTemplate(IDD_PANEL));
    const QFontMetrics metrics(font);
    // Sums the advance of each of the 52 letters on its own, capital and small letter in pairs.
    int total = 0;
    for (char c = 'A'; c <= 'Z'; ++c)
        total += metrics.horizontalAdvance(QChar(c)) + metrics.horizontalAdvance(QChar(c - 'A' + 'a'));
    const QSize base = DialogBaseUnits(font, nullptr);
    // Rounding to a whole pixel moves the average by at most 0.5: a total of 338 is 6.5, and both
    // 6 and 7 pass. The tiny extra absorbs floating-point error at that limit.
    EXPECT_NEAR(base.width(), total / 52.0, 0.5 + 1e-9);
    EXPECT_EQ(base.height(), metrics.height());
}

} // namespace
