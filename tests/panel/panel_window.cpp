/*
 * Creates the dialog, works its controls with simulated mouse clicks and judges the outcome from
 * rendered pixels and recorded message boxes. SetUp samples the RX button's colour as the unlit
 * reference that LookOf later compares against, then starts a timer that closes boxes while a test
 * is blocked inside Click. TearDown stops that timer first and looks for open descriptors only
 * once the window and the simulated units are gone.
 */
#include "tests/panel/panel_window.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "platform/windowing/qt_handles.h"
#include "platform/windowing/qt_msgbox.h"
#include "platform/windowing/wnd_controls.h"
#include "res/resource.h"

namespace paneltest {

const char* Name(Look look)
{
    switch (look) {
    case Look::Plain: return "plain";
    case Look::Green: return "green";
    case Look::Red: return "red";
    }
    return "?";
}

void PanelWindowTest::SetUp()
{
    // A global outlives the fixture, so without this a value left by one test would reach the
    // next.
    g_bLinkUp = 0;
    m_previousSink = SetMessageBoxSink(QtMessageBoxSink());
    ASSERT_TRUE(m_dlg.Create(IDD_PANEL));
    ASSERT_NE(AfxGetApp(), nullptr);
    AfxGetApp()->m_pMainWnd = &m_dlg;
    Window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
    // Needs the exposed window, and must come before a command can colour the button, or LookOf
    // would take a lit face for the plain one.
    m_plainFace = Pixel(IDC_RX);
    CloseEveryBox();
}

void PanelWindowTest::TearDown()
{
    m_closer.stop();
    AfxGetApp()->m_pMainWnd = nullptr;
    m_dlg.DestroyWindow();
    SetMessageBoxSink(std::move(m_previousSink));
    // The units go before the leak check, so that nothing they still hold open counts as a leak.
    m_units.clear();
    EXPECT_EQ(m_watch.Leaked(), "") << "descriptors left open";
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "a busy cursor outlived its handler";
}

QWidget* PanelWindowTest::Window()
{
    return WidgetFromHandle(m_dlg.GetSafeHwnd());
}

QWidget* PanelWindowTest::Control(int id)
{
    return DialogControl(m_dlg.GetSafeHwnd(), id);
}

std::string PanelWindowTest::Text(int id)
{
    return static_cast<QLabel*>(Control(id))->text().toStdString();
}

sim::SimulatedUnit& PanelWindowTest::StartUnit(int number, sim::Behaviour behaviour, std::uint8_t state)
{
    // Each unit sits behind its own pointer, so the returned reference stays valid when a later
    // call makes the vector grow.
    m_units.push_back(std::make_unique<sim::SimulatedUnit>(m_ports.Ports(), number, behaviour));
    sim::SimulatedUnit& unit = *m_units.back();
    EXPECT_TRUE(unit.Start()) << unit.Error();
    unit.SetState(state);
    return unit;
}

void PanelWindowTest::Click(int id)
{
    QTest::mouseClick(Control(id), Qt::LeftButton);
    QCoreApplication::processEvents(); // the repaints the handler asked for
}

QRgb PanelWindowTest::Pixel(int id)
{
    QWidget* button = Control(id);
    const QImage image = button->grab().toImage();
    return image.pixel(6, image.height() / 2);
}

Look PanelWindowTest::LookOf(int id)
{
    const QRgb face = Pixel(id);
    if (face == qRgb(0, 255, 0))
        return Look::Green;
    if (face == qRgb(255, 0, 0))
        return Look::Red;
    // A third colour fails the test here yet still returns Plain, so the caller carries on.
    EXPECT_EQ(face, m_plainFace) << "neither lit nor plain";
    return Look::Plain;
}

void PanelWindowTest::ExpectLooks(Look rx, Look tx)
{
    // Comparing names rather than enum values makes a failure read as "green" against "red".
    EXPECT_STREQ(Name(LookOf(IDC_RX)), Name(rx)) << "RX";
    EXPECT_STREQ(Name(LookOf(IDC_TX)), Name(tx)) << "TX";
}

bool PanelWindowTest::LooksAre(Look rx, Look tx)
{
    return LookOf(IDC_RX) == rx && LookOf(IDC_TX) == tx;
}

std::vector<std::string> PanelWindowTest::Texts() const
{
    std::vector<std::string> texts;
    for (const Shown& box : m_shown)
        texts.push_back(box.text);
    return texts;
}

void PanelWindowTest::CloseEveryBox()
{
    m_closer.setInterval(5);
    QObject::connect(&m_closer, &QTimer::timeout, [this] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Recorded before the click below, which ends the box and may destroy it.
        m_shown.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->icon(),
                           static_cast<int>(box->buttons().size()), box->standardButtons() == QMessageBox::Ok});
        EXPECT_TRUE(Window()->isEnabled() == false || box->windowModality() != Qt::NonModal)
            << "the window takes clicks while the box is open";
        EXPECT_EQ(QGuiApplication::overrideCursor() ? QGuiApplication::overrideCursor()->shape() : Qt::ArrowCursor,
                  Qt::ArrowCursor)
            << "a busy cursor over a box that waits for the user";
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    m_closer.start();
}

} // namespace paneltest
