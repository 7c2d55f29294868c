// The real dialog on the offscreen platform for tests of its commands: the
// real Qt message boxes, each closed with its OK button as a user would and
// recorded as shown, and the indicators' looks read from their pixels.
#pragma once

#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "panel/PanelDlg.h"
#include "platform/common/msgbox.h"
#include "sim/SimulatedUnit.h"
#include "tests/support/descriptors.h"
#include "tests/support/scoped_ports_directory.h"

namespace paneltest {

enum class Look { Plain, Green, Red };
const char* Name(Look look);

// A message box as the user saw it.
struct Shown {
    std::string caption;
    std::string text;
    QMessageBox::Icon icon;
    int buttons;
    bool okOnly;
};

// Needs an application object (CWinApp) in the test program.
class PanelWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QWidget* Window();
    QWidget* Control(int id);
    std::string Text(int id);

    sim::SimulatedUnit& StartUnit(int number, sim::Behaviour behaviour = {}, std::uint8_t state = 'R');

    // Clicks the button, then lets the repaints the handler asked for run.
    void Click(int id);

    // A pixel of the button's face, clear of frame and caption.
    QRgb Pixel(int id);
    Look LookOf(int id);
    void ExpectLooks(Look rx, Look tx);
    bool LooksAre(Look rx, Look tx);

    std::vector<std::string> Texts() const;

    sim::ScopedPortsDirectory m_ports;
    std::vector<std::unique_ptr<sim::SimulatedUnit>> m_units;
    std::vector<Shown> m_shown;
    CPanelDlg m_dlg;
    QRgb m_plainFace = 0;

private:
    void CloseEveryBox();

    testsupport::DescriptorWatch m_watch;
    MessageBoxSink m_previousSink;
    QTimer m_closer;
};

} // namespace paneltest
