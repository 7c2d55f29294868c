// zorvane-ctl's command logic called in this process, where the port layer
// can be made to refuse single calls: which texts a refused configuration
// step, write or read leaves on standard error, with and without the
// diagnostics channel, and that nothing stays open or installed afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/CtlProgram.h"
#include "platform/common/diagnostics.h"
#include "platform/common/msgbox.h"
#include "platform/serial/serial_backend.h"
#include "sim/SimulatedUnit.h"
#include "tests/support/case_name.h"
#include "tests/support/output_capture.h"
#include "tests/support/descriptors.h"
#include "tests/support/scoped_ports_directory.h"
#include "tests/support/scoped_variable.h"

namespace {

// Refuses exactly the port calls it is given. Refuse returns the errno a call is to fail with, or
// 0 to let it through, so calls not listed still reach the simulated unit.
class RefusingBackend : public serial::SystemBackend {
public:
    explicit RefusingBackend(std::vector<serial::PortCall> calls) : m_calls(std::move(calls)) {}
    int Refuse(serial::PortCall call) override
    {
        // EIO is 5 on Linux, which is where the "Error=5" and "Error = 5" of the expected texts
        // come from.
        return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end() ? EIO : 0;
    }

private:
    std::vector<serial::PortCall> m_calls;
};

struct CtlRun {
    int exitCode;
    std::string out;
    std::string err;
    // What the descriptor watch reports as left open; empty when nothing is.
    std::string leaked;
};

CtlRun RunInProcess(const std::vector<std::string>& arguments)
{
    // The captures are set up before the watch starts and finished after it ends, so that
    // descriptors they open or close themselves are not taken for leaks of the command.
    testsupport::OutputCapture out(1);
    testsupport::OutputCapture err(2);
    CtlRun run{};
    {
        testsupport::DescriptorWatch watch;
        run.exitCode = ctl::RunCtl(arguments);
        run.leaked = watch.Leaked();
    }
    run.out = out.Finish();
    run.err = err.Finish();
    return run;
}

// One run of the command against a unit that answers, with the calls to refuse and everything the
// run must leave. Texts are compared whole, so an extra or missing line fails too.
struct RefusalCase {
    const char* situation;
    std::vector<serial::PortCall> refused;
    std::vector<std::string> arguments; // the unit is on com2
    const char* diagnosticsVariable;    // ZORVANE_DIAGNOSTICS, or null for unset
    std::string err;
    std::string out;
    int exitCode;
};
TESTSUPPORT_PRINTS_SITUATION(RefusalCase)

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    sim::ScopedPortsDirectory ports;
};

TEST_P(RefusalTest, LeavesTheseTextsAndThisExitCode)
{
    const RefusalCase& c = GetParam();
    sim::SimulatedUnit unit(ports.Ports(), 2);
    ASSERT_TRUE(unit.Start()) << unit.Error();
    testsupport::ScopedVariable diagnostics("ZORVANE_DIAGNOSTICS", c.diagnosticsVariable);
    // Declared before the ScopedBackend that installs it, so it is destroyed after it and stays
    // alive for as long as it is installed.
    RefusingBackend backend(c.refused);
    serial::ScopedBackend installed(backend);

    const CtlRun run = RunInProcess(c.arguments);

    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.leaked, "") << "descriptors left open";
}

using serial::PortCall;
const std::vector<std::string> kVerboseState{"-v", "state", "--port", "Com2"};
const std::vector<std::string> kState{"state", "--port", "Com2"};
const std::string kSending = "zorvane-ctl: diagnostic: sending State to Com2\n";
const std::string kSetupFailed = "zorvane-ctl: Setup failed\n";

// The texts are matched to the character, including the uneven spacing: "Error=5" for SetupComm,
// "Error = 5" for the other two set-up calls. A refused set-up step exits with 2. A refused write
// or read gets past set-up, prints "none" and exits with 1. The environment variable turns
// diagnostics on with "1" but not with "yes".
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        RefusalCase{"nothing refused", {}, kState, nullptr, "", "RX\n", 0},
        RefusalCase{"queue set-up refused, verbose", {PortCall::SetupComm}, kVerboseState, nullptr,
                    kSending + "zorvane-ctl: diagnostic: SetupComm failed: Port=Com2 Error=5\n" + kSetupFailed, "", 2},
        RefusalCase{"line settings refused, verbose", {PortCall::SetCommState}, kVerboseState, nullptr,
                    kSending + "zorvane-ctl: diagnostic: SetCommState failed: Port=Com2 Error = 5\n" + kSetupFailed, "",
                    2},
        RefusalCase{"line settings refused, diagnostics from the environment", {PortCall::SetCommState}, kState, "1",
                    kSending + "zorvane-ctl: diagnostic: SetCommState failed: Port=Com2 Error = 5\n" + kSetupFailed, "",
                    2},
        RefusalCase{"line settings refused, quiet", {PortCall::SetCommState}, kState, nullptr, kSetupFailed, "", 2},
        RefusalCase{"line settings refused, diagnostics variable not 1", {PortCall::SetCommState}, kState, "yes",
                    kSetupFailed, "", 2},
        RefusalCase{"time-outs refused, verbose", {PortCall::SetCommTimeouts}, kVerboseState, nullptr,
                    kSending + "zorvane-ctl: diagnostic: SetCommTimeouts failed: Port=Com2 Error = 5\n" + kSetupFailed,
                    "", 2},
        RefusalCase{"write and read refused: both messages, the read is still made",
                    {PortCall::WriteFile, PortCall::ReadFile}, kState, nullptr,
                    "zorvane-ctl: Write of length query failed: RC=0, Bytes Written=0, Error=5\n"
                    "zorvane-ctl: Read length failed: RC=0 Bytes read=0\n",
                    "none\n", 1},
        RefusalCase{"read refused", {PortCall::ReadFile}, kState, nullptr,
                    "zorvane-ctl: Read length failed: RC=0 Bytes read=0\n", "none\n", 1}),
    testsupport::SituationName{});

// Installs sinks of its own, lets the command run, then sends one text to each. Only "after" may
// arrive: the run's own messages belong on its standard error, and the earlier sinks must be back
// when it returns.
TEST(InProcess, PutsBackTheSinksItInstalled)
{
    sim::ScopedPortsDirectory ports;
    std::vector<std::string> boxes, diagnostics;
    const MessageBoxSink previousBox = SetMessageBoxSink([&boxes](LPCTSTR text, UINT) {
        boxes.emplace_back(text);
        return IDOK;
    });
    const DiagnosticSink previousDiagnostics =
        SetDiagnosticSink([&diagnostics](const char* text) { diagnostics.emplace_back(text); });

    // No unit is started here, so opening Com7 fails and the run produces both a diagnostic and a
    // message.
    const CtlRun run = RunInProcess({"-v", "rx", "--port", "Com7"});
    AfxMessageBox("after", MB_OK);
    Diagnostic("after");

    // The sinks refer to local vectors, so they have to be taken out before the test returns.
    SetMessageBoxSink(previousBox);
    SetDiagnosticSink(previousDiagnostics);
    EXPECT_EQ(run.exitCode, 2);
    // Searching backwards from position 0 matches at the start only. The compared text stops after
    // the port name, which leaves the error details open.
    EXPECT_EQ(run.err.rfind("zorvane-ctl: diagnostic: sending RX to Com7\n"
                            "zorvane-ctl: diagnostic: CreateFileA failed: Port=Com7 ", 0), 0u) << run.err;
    EXPECT_TRUE(run.err.ends_with(kSetupFailed)) << run.err;
    EXPECT_EQ(boxes, std::vector<std::string>{"after"});
    EXPECT_EQ(diagnostics, std::vector<std::string>{"after"});
}

TEST(InProcess, ScanAndListingLeaveNothingOpen)
{
    sim::ScopedPortsDirectory ports;
    sim::SimulatedUnit unit(ports.Ports(), 9);
    ASSERT_TRUE(unit.Start()) << unit.Error();

    // The first element spells out its type so that the list's element type can be deduced; the
    // others are converted to it.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"scan"}, {"tx"}, {"ports"}, {"--help"}}) {
        SCOPED_TRACE(arguments.front());
        const CtlRun run = RunInProcess(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.leaked, "");
    }
    // The tx run was given no port, so this shows that it found the unit on com9 by itself, and
    // that the later listing and help left it in TX.
    EXPECT_EQ(unit.State(), 'T');
}

} // namespace
