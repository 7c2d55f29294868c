// The unit's worker thread against simulated units on pseudo-terminals:
// what each command reports, a held port, scanning, the order of jobs, how
// completions come back, and how the worker shuts down.
#include "tests/server/unit/unit_worker_fixture.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/common/msgbox.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using server::CycleResult;
using server::UnitCommand;
using Outcome = CycleResult::Outcome;

// The link reads a reply of 4 bytes for at most 10 ms a byte plus 950 ms.
constexpr auto kReadTimeout = 990ms;

std::vector<int> Concatenated(const std::vector<UnitCommand>& commands)
{
    std::vector<int> bytes;
    for (UnitCommand command : commands) {
        const std::vector<int> frame = FrameOf(command);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

sim::Behaviour Silent()
{
    sim::Behaviour behaviour;
    behaviour.silent = true;
    return behaviour;
}

TEST_F(UnitWorkerTest, CommandsReportTheStateTheUnitGives)
{
    const struct {
        const char* name;
        UnitCommand command;
        std::optional<sim::Reply> fixedReply;
        unsigned char state;
    } steps[] = {
        {"TX", UnitCommand::Transmit, std::nullopt, 'T'},
        {"State after TX", UnitCommand::State, std::nullopt, 'T'},
        {"RX", UnitCommand::Receive, std::nullopt, 'R'},
        {"State after RX", UnitCommand::State, std::nullopt, 'R'},
        {"a state byte that is neither", UnitCommand::State, sim::Reply{0xFA, 0x53, 0x3F, 0x00}, 0x3F},
    };
    sim::SimulatedUnit& unit = StartUnit(3);
    auto worker = MakeWorker(3);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        sim::Behaviour behaviour;
        behaviour.fixedReply = step.fixedReply;
        unit.SetBehaviour(behaviour);
        const std::vector<std::uint8_t> before = unit.Received();

        const CycleResult result = Command(*worker, step.command);
        EXPECT_EQ(result.outcome, Outcome::Reported);
        EXPECT_EQ(result.state, step.state);
        EXPECT_EQ(result.port, 3);
        EXPECT_EQ(result.error, "");
        EXPECT_GT(result.took.count(), 0);
        const std::vector<std::uint8_t> after = unit.Received();
        EXPECT_EQ(Ints({after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()}),
                  FrameOf(step.command));
    }
    EXPECT_EQ(LogLines(), std::vector<std::string>{}) << "a cycle that reported logs nothing";
}

TEST_F(UnitWorkerTest, ASilentUnitIsNoAnswerAfterTheReadTimeOut)
{
    sim::SimulatedUnit& unit = StartUnit(3, Silent());
    auto worker = MakeWorker(3);
    const CycleResult result = Command(*worker, UnitCommand::Transmit);
    EXPECT_EQ(result.outcome, Outcome::NoAnswer);
    EXPECT_EQ(result.port, 3);
    EXPECT_GE(result.took, kReadTimeout);
    EXPECT_EQ(result.error, "Com3: no reply from the unit");
    EXPECT_EQ(Ints(unit.Received()), FrameOf(UnitCommand::Transmit));
    EXPECT_EQ(unit.State(), 'T') << "a silent unit still obeys";
}

TEST_F(UnitWorkerTest, LinkMessagesAreLogLinesOnlyWhileTheWorkerLives)
{
    std::vector<std::string> boxes;
    const MessageBoxSink previous = SetMessageBoxSink([&boxes](LPCTSTR text, UINT) {
        boxes.emplace_back(text);
        return IDOK;
    });
    StartUnit(3, Silent());
    {
        auto worker = MakeWorker(3);
        EXPECT_EQ(Command(*worker, UnitCommand::State).outcome, Outcome::NoAnswer);
    }
    EXPECT_EQ(LogLines(), std::vector<std::string>{"Com3: Read length failed: RC=1 Bytes read=0"});
    EXPECT_EQ(boxes, std::vector<std::string>{}) << "the link showed a box";

    AfxMessageBox("after the worker", MB_OK);
    EXPECT_EQ(boxes, std::vector<std::string>{"after the worker"}) << "the sink before the worker is back";
    SetMessageBoxSink(previous);
}

TEST_F(UnitWorkerTest, APortThatCannotBeOpenedIsNoUnitAtOnce)
{
    const std::string notATerminal = std::string("Com6 could not be opened: ") + std::strerror(ENOTTY);
    const std::string notSetUp = std::string("Com7 could not be set up: ") + std::strerror(EIO);
    const struct {
        const char* name;
        std::optional<int> port;
        bool settingsRefused;
        int expectedPort;
        std::string error;
        int opens;
    } cases[] = {
        {"no device behind the port", 4, false, 4, "Com4 could not be opened: no device", 1},
        {"an entry that is no terminal", 6, false, 6, notATerminal, 1},
        {"a line that takes no settings", 7, true, 7, notSetUp, 1},
        {"no port known", std::nullopt, false, 0, "no port known for the unit: no scan has found it", 0},
    };
    ASSERT_TRUE(ports->Link(6, ports->ConfigHome()));
    sim::SimulatedUnit& unit = StartUnit(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        CountingBackend counting;
        if (c.settingsRefused)
            counting.RefuseLineSettings();
        serial::ScopedBackend installed(counting);
        auto worker = MakeWorker(c.port);
        const CycleResult result = Command(*worker, UnitCommand::Transmit);
        EXPECT_EQ(result.outcome, Outcome::NoUnit);
        EXPECT_EQ(result.port, c.expectedPort);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(counting.Opens(), c.opens) << "only a held port is tried again";
        EXPECT_EQ(LogLines(), std::vector<std::string>{c.error});
    }
    EXPECT_EQ(unit.FramesReceived(), 0);
    PortHold after(unit.LinkPath(), Hold::Lock);
    EXPECT_TRUE(after.Held()) << "the port that could not be set up is still held: " << after.Error();
}

TEST_F(UnitWorkerTest, AHeldPortIsTriedAgainUntilThePatienceIsSpent)
{
    const struct {
        const char* name;
        Hold hold;
        bool releasedAtSecondOpen;
    } cases[] = {
        {"locked, then let go", Hold::Lock, true},
        {"in exclusive mode, then let go", Hold::ExclusiveMode, true},
        {"locked throughout", Hold::Lock, false},
        {"in exclusive mode throughout", Hold::ExclusiveMode, false},
    };
    server::SetVerbose(true); // the port layer's diagnostics are logged too
    sim::SimulatedUnit& unit = StartUnit(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        const int framesBefore = unit.FramesReceived();
        PortHold hold(unit.LinkPath(), c.hold);
        ASSERT_TRUE(hold.Held()) << hold.Error();
        CountingBackend counting([&hold, &c](int n) {
            if (c.releasedAtSecondOpen && n == 2)
                hold.Release();
        });
        serial::ScopedBackend installed(counting);
        auto worker = MakeWorker(3);

        const CycleResult result = Command(*worker, UnitCommand::Transmit);
        const std::vector<std::string> refusals = LogLinesWith("CreateFileA failed: Port=Com3");
        ASSERT_EQ(refusals.size(), 1u) << "one line for all refused opens";
        EXPECT_NE(refusals[0].find("held by another program"), std::string::npos) << refusals[0];
        if (c.releasedAtSecondOpen) {
            EXPECT_EQ(result.outcome, Outcome::Reported);
            EXPECT_EQ(result.state, 'T');
            EXPECT_EQ(counting.Opens(), 2);
            EXPECT_EQ(unit.FramesReceived(), framesBefore + 1);
            EXPECT_EQ(LogLinesWith("could not be opened"), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(result.outcome, Outcome::NoUnit);
        EXPECT_EQ(result.port, 3);
        EXPECT_GE(result.took, server::kHeldPortPatience);
        const int opens = counting.Opens();
        EXPECT_GE(opens, 2);
        EXPECT_EQ(result.error.rfind("Com3 could not be opened: held by another program (" + std::to_string(opens) +
                                         " attempts in ",
                                     0),
                  0u)
            << result.error;
        EXPECT_EQ(unit.FramesReceived(), framesBefore) << "nothing reached the unit";
        EXPECT_EQ(LogLinesWith("could not be opened"), std::vector<std::string>{result.error});
        EXPECT_EQ(LogLinesWith("(the diagnostic above came"),
                  std::vector<std::string>{"(the diagnostic above came " + std::to_string(opens - 1) + " more time" +
                                           (opens == 2 ? ")" : "s)")});
    }
}

TEST_F(UnitWorkerTest, CommandsRunInTheOrderAsked)
{
    const std::vector<UnitCommand> commands = {UnitCommand::Transmit, UnitCommand::State, UnitCommand::Receive,
                                               UnitCommand::State};
    const std::vector<unsigned char> states = {'T', 'T', 'R', 'R'};
    sim::SimulatedUnit& unit = StartUnit(3);
    auto worker = MakeWorker(3);
    std::vector<std::pair<std::size_t, unsigned char>> done;
    for (std::size_t i = 0; i < commands.size(); ++i)
        worker->Command(commands[i], [&done, i](const CycleResult& result) { done.emplace_back(i, result.state); });
    ASSERT_TRUE(posted.RunUntil([&] { return done.size() == commands.size(); }));

    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(done[i].first, i);
        EXPECT_EQ(done[i].second, states[i]) << i;
    }
    EXPECT_EQ(Ints(unit.Received()), Concatenated(commands));
    EXPECT_TRUE(WaitUntilIdle(*worker));
}

TEST_F(UnitWorkerTest, AScanFindsTheUnitAndLaterCommandsGoThere)
{
    sim::Behaviour garbage;
    garbage.garbage = true;
    sim::SimulatedUnit& other = StartUnit(2, garbage); // answers, but not as a unit
    sim::SimulatedUnit& unit = StartUnit(5);
    auto worker = MakeWorker(std::nullopt);
    EXPECT_EQ(worker->Port(), std::nullopt);
    EXPECT_EQ(Command(*worker, UnitCommand::State).outcome, Outcome::NoUnit);

    EXPECT_EQ(Scan(*worker), 5);
    EXPECT_EQ(other.FramesReceived(), 1) << "Com2 was probed on the way";
    EXPECT_EQ(worker->Port(), 5);
    const CycleResult result = Command(*worker, UnitCommand::Transmit);
    EXPECT_EQ(result.outcome, Outcome::Reported);
    EXPECT_EQ(result.port, 5);
    EXPECT_EQ(unit.State(), 'T');

    worker->Forget();
    EXPECT_EQ(worker->Port(), std::nullopt);
    const CycleResult forgotten = Command(*worker, UnitCommand::State);
    EXPECT_EQ(forgotten.outcome, Outcome::NoUnit);
    EXPECT_EQ(forgotten.port, 0);

    EXPECT_EQ(Scan(*worker), 5);
    unit.Stop();
    EXPECT_EQ(Scan(*worker), std::nullopt);
    EXPECT_EQ(worker->Port(), std::nullopt);
    EXPECT_EQ(Scan(*worker), std::nullopt);
    // A scan that finds what the one before it found logs nothing.
    EXPECT_EQ(LogLinesWith("unit found"),
              (std::vector<std::string>{"unit found on Com5", "no unit found on Com1 ... Com16"}));
}

TEST_F(UnitWorkerTest, AFixedPortStaysAndIsTheOnlyOneScanned)
{
    sim::SimulatedUnit& elsewhere = StartUnit(5);
    sim::SimulatedUnit& unit = StartUnit(6);
    auto worker = MakeWorker(6);
    worker->Forget();
    EXPECT_EQ(worker->Port(), 6);
    EXPECT_EQ(Command(*worker, UnitCommand::State).port, 6);
    EXPECT_EQ(Scan(*worker), 6);

    unit.Stop();
    EXPECT_EQ(Scan(*worker), std::nullopt);
    EXPECT_EQ(worker->Port(), 6);
    EXPECT_EQ(elsewhere.FramesReceived(), 0) << "a port other than the fixed one was probed";
    EXPECT_EQ(LogLinesWith("no unit answers on"), std::vector<std::string>{"no unit answers on Com6"});
}

TEST_F(UnitWorkerTest, CompletionsComeOnlyThroughPost)
{
    const struct {
        const char* name;
        std::optional<int> port; // none: the command fails before any port call
    } cases[] = {{"a unit", 3}, {"no port known", std::nullopt}};
    StartUnit(3);
    const std::thread::id testThread = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto worker = MakeWorker(c.port);
        std::vector<std::thread::id> calledOn;
        worker->Command(UnitCommand::State, [&calledOn](const CycleResult&) { calledOn.push_back(std::this_thread::get_id()); });
        worker->Scan([&calledOn](std::optional<int>) { calledOn.push_back(std::this_thread::get_id()); });
        EXPECT_TRUE(calledOn.empty()) << "called from inside Command or Scan";

        ASSERT_TRUE(WaitUntilIdle(*worker));
        EXPECT_TRUE(calledOn.empty()) << "called on the worker's thread";
        EXPECT_EQ(posted.Pending(), 2u);

        ASSERT_TRUE(posted.RunUntil([&calledOn] { return calledOn.size() == 2; }));
        EXPECT_EQ(calledOn, (std::vector<std::thread::id>{testThread, testThread}));
    }
    const std::set<std::thread::id> posting = posted.PostingThreads();
    EXPECT_EQ(posting.count(testThread), 0u) << "posted from the owner's thread";
}

// A silent unit makes the cycle in progress last about a second after its
// frame arrived: the destructor begins well within it.
TEST_F(UnitWorkerTest, DestructionFinishesTheCycleAndDropsTheQueue)
{
    sim::SimulatedUnit& unit = StartUnit(3, Silent());
    int called = 0;
    {
        auto worker = MakeWorker(3);
        worker->Command(UnitCommand::State, [&called](const CycleResult&) { ++called; });
        worker->Command(UnitCommand::Transmit, [&called](const CycleResult&) { ++called; });
        worker->Scan([&called](std::optional<int>) { ++called; });
        ASSERT_TRUE(unit.WaitForFrames(1, kDeadline));
    }
    EXPECT_EQ(posted.Pending(), 0u);
    EXPECT_EQ(called, 0);
    EXPECT_EQ(Ints(unit.Received()), FrameOf(UnitCommand::State)) << "a dropped job reached the unit";
    EXPECT_EQ(unit.State(), 'R');
    PortHold after(unit.LinkPath(), Hold::Lock);
    EXPECT_TRUE(after.Held()) << "the port is still held: " << after.Error();
}

TEST_F(UnitWorkerTest, DestructionStillSendsAQueuedReceive)
{
    sim::SimulatedUnit& unit = StartUnit(3, Silent());
    unit.SetState('T');
    int called = 0;
    {
        auto worker = MakeWorker(3);
        for (UnitCommand command : {UnitCommand::State, UnitCommand::Transmit, UnitCommand::Receive, UnitCommand::State})
            worker->Command(command, [&called](const CycleResult&) { ++called; });
        ASSERT_TRUE(unit.WaitForFrames(1, kDeadline));
    }
    EXPECT_EQ(called, 0);
    EXPECT_EQ(posted.Pending(), 0u);
    EXPECT_EQ(Ints(unit.Received()), Concatenated({UnitCommand::State, UnitCommand::Receive}));
    EXPECT_EQ(unit.State(), 'R');
    EXPECT_EQ(LogLinesWith("worker stopped"),
              std::vector<std::string>{"Com3: no reply from the unit to the receive sent as the worker stopped"});
}

TEST_F(UnitWorkerTest, DestructionStopsAScanAfterTheProbeInProgress)
{
    sim::SimulatedUnit& first = StartUnit(1, Silent());
    sim::SimulatedUnit& second = StartUnit(2, Silent());
    bool called = false;
    {
        auto worker = MakeWorker(std::nullopt);
        worker->Scan([&called](std::optional<int>) { called = true; });
        ASSERT_TRUE(first.WaitForFrames(1, kDeadline));
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(posted.Pending(), 0u);
    EXPECT_EQ(second.FramesReceived(), 0);
    EXPECT_EQ(LogLines(), std::vector<std::string>{}) << "a scan cut short reports nothing";
}

TEST_F(UnitWorkerTest, OneWorkerAtATimeOnAPortThatExists)
{
    {
        auto worker = MakeWorker(3);
        EXPECT_THROW(MakeWorker(std::nullopt), std::logic_error);
    }
    for (int port : {0, 17, -1}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(MakeWorker(port), std::invalid_argument);
    }
    EXPECT_NE(MakeWorker(16), nullptr) << "a refused worker kept the claim";
}

} // namespace
} // namespace servertest
