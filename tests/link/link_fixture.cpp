/*
 * Gives each link test its own ports directory and records message boxes and diagnostics, inside a
 * descriptor watch that spans the test from SetUp to TearDown.
 */
#include "tests/link/link_fixture.h"

void LinkTest::SetUp()
{
    m_watch = new testsupport::DescriptorWatch;
    ports = std::make_unique<sim::ScopedPortsDirectory>();
    m_previousBox = SetMessageBoxSink([this](LPCTSTR text, UINT) {
        messages.emplace_back(text);
        return IDOK;
    });
    m_previousDiagnostics = SetDiagnosticSink([this](const char* text) { diagnostics.emplace_back(text); });
}

void LinkTest::TearDown()
{
    // Units go before the ports directory they were started on, and both before Leaked is asked,
    // or whatever they still hold open could count as a leak.
    units.clear();
    ports.reset();
    SetMessageBoxSink(std::move(m_previousBox));
    SetDiagnosticSink(std::move(m_previousDiagnostics));
    EXPECT_EQ(m_watch->Leaked(), "") << "descriptors left open";
    delete m_watch;
}

sim::SimulatedUnit& LinkTest::StartUnit(int number, sim::Behaviour behaviour)
{
    units.push_back(std::make_unique<sim::SimulatedUnit>(ports->Ports(), number, behaviour));
    sim::SimulatedUnit& unit = *units.back();
    EXPECT_TRUE(unit.Start()) << unit.Error();
    return unit;
}

std::vector<int> Bytes(const BYTE* frame)
{
    return {frame[0], frame[1], frame[2], frame[3]};
}
