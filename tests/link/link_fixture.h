// A simulated unit on a private ports directory, the messages the link
// shows, and a check that nothing was left open.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/SerialLink.h"
#include "platform/common/diagnostics.h"
#include "platform/common/msgbox.h"
#include "sim/SimulatedUnit.h"
#include "tests/support/descriptors.h"
#include "tests/support/scoped_ports_directory.h"

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a unit answering as com<number>.
    sim::SimulatedUnit& StartUnit(int number, sim::Behaviour behaviour = {});

    std::vector<std::string> messages;    // texts of the message boxes shown
    std::vector<std::string> diagnostics; // texts on the diagnostics channel
    std::unique_ptr<sim::ScopedPortsDirectory> ports;
    std::vector<std::unique_ptr<sim::SimulatedUnit>> units;

private:
    testsupport::DescriptorWatch* m_watch = nullptr;
    MessageBoxSink m_previousBox;
    DiagnosticSink m_previousDiagnostics;
};

// The four bytes of a frame, for readable expectations.
std::vector<int> Bytes(const BYTE* frame);
