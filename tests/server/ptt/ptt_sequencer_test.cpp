// The PTT sequencer with the real unit worker, on a simulated unit behind
// a real pseudo-terminal; the event loop runs on the test's thread.
#include "server/ptt/PttSequencer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/unit/UnitWorker.h"
#include "server/upstream/UpstreamRig.h"
#include "sim/SimulatedUnit.h"
#include "tests/server/support/fake_upstream.h"
#include "tests/server/support/log_capture.h"
#include "tests/server/support/recording_proxy.h"
#include "tests/server/support/rigctld_process.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::PttSequencer;
using server::SequencerSettings;
using server::UnitState;
using server::rigctl::Answer;

constexpr int kPort = 3;

server::Client MakeClient(std::uint64_t id)
{
    return server::Client{id, "127.0.0.1:" + std::to_string(50000 + id), "rigctl"};
}

class SequencerTest : public ::testing::Test {
protected:
    // Polls off unless a test turns them on: every frame the unit sees is
    // then one the test asked for.
    static SequencerSettings Quiet()
    {
        SequencerSettings settings;
        settings.poll = 0ms;
        settings.txTimeout = 0ms;
        settings.fixedPort = true;
        return settings;
    }

    void SetUp() override
    {
        ASSERT_TRUE(ports.Error().empty()) << ports.Error();
    }

    void StartUnit(sim::Behaviour behaviour = {})
    {
        unit = std::make_unique<sim::SimulatedUnit>(ports.Ports(), kPort, behaviour);
        ASSERT_TRUE(unit->Start()) << unit->Error();
    }

    void Make(SequencerSettings settings = Quiet(), std::optional<int> port = kPort,
              server::UpstreamRig* upstream = nullptr)
    {
        worker = std::make_unique<server::UnitWorker>(port, [this](std::function<void()> f) {
            asio::post(io, std::move(f));
        });
        ptt = std::make_unique<PttSequencer>(io, *worker, upstream, settings);
        ptt->Start();
    }

    template <typename Done>
    bool RunUntil(Done done, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io.run_one_for(20ms);
        }
        return true;
    }

    // Runs the loop for this long, for a test that shows that nothing
    // happens in that time.
    void RunFor(std::chrono::milliseconds time)
    {
        bool over = false;
        asio::steady_timer timer(io, time);
        timer.async_wait([&over](const boost::system::error_code&) { over = true; });
        ASSERT_TRUE(RunUntil([&over] { return over; }, time + 10s));
    }

    // Runs the loop until nothing is left to do: no handler waiting, the
    // worker idle with every completion run. (Timers may still be armed.)
    void Settle()
    {
        ASSERT_TRUE(RunUntil([this] {
            while (io.poll() > 0) {
            }
            return worker->Idle() && io.poll() == 0;
        }));
    }

    Answer SetPtt(int value, std::uint64_t client = 1)
    {
        std::optional<Answer> answer;
        ptt->SetPtt(value, MakeClient(client), [&answer](Answer a) { answer = std::move(a); });
        EXPECT_TRUE(RunUntil([&answer] { return answer.has_value(); }));
        return answer.value_or(Answer{});
    }

    sim::ScopedPortsDirectory ports;
    std::unique_ptr<sim::SimulatedUnit> unit;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    servertest::LogCapture log;
    std::unique_ptr<server::UnitWorker> worker;
    std::unique_ptr<PttSequencer> ptt;
};

TEST_F(SequencerTest, KeysAndUnkeysWithTheValueItWasKeyedWith)
{
    StartUnit();
    Make();
    EXPECT_EQ(SetPtt(3).rprt, 0);
    EXPECT_EQ(unit->State(), 'T');
    EXPECT_EQ(ptt->State(), UnitState::Transmit);
    EXPECT_EQ(ptt->PttValue(), 3); // fldigi keys with T 3 and reads it back
    EXPECT_EQ(SetPtt(0).rprt, 0);
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(ptt->PttValue(), 0);
    EXPECT_TRUE(log.Contains("asked TX (T 3): unit reported TX"));
    EXPECT_TRUE(log.Contains("127.0.0.1:50001 rigctl asked RX (T 0): unit reported RX"));
}

// A failure is never answered as a success.
struct KeyCase {
    const char* name;
    sim::Behaviour behaviour;
    bool unitThere;
    int rprt;
    int pttAfterwards; // t, once the cycles are over: keyed while the unit may be in TX
};

class KeyAnswerTest : public SequencerTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyAnswerTest, AnswersWhatTheUnitReported)
{
    const KeyCase& c = GetParam();
    if (c.unitThere)
        StartUnit(c.behaviour);
    Make();
    const Answer answer = SetPtt(1);
    EXPECT_EQ(answer.rprt, c.rprt);
    EXPECT_FALSE(answer.raw.has_value());
    ASSERT_TRUE(RunUntil([this] { return ptt->Step() != server::KeySequence::Step::UnkeyingUnit &&
                                         ptt->Step() != server::KeySequence::Step::KeyingUnit; }));
    Settle();
    EXPECT_EQ(ptt->PttValue(), c.pttAfterwards);
}

sim::Behaviour Reporting(std::uint8_t state)
{
    sim::Behaviour behaviour;
    behaviour.fixedReply = sim::Reply{0xFA, 'T', state, 0x55};
    return behaviour;
}

sim::Behaviour Silent()
{
    sim::Behaviour behaviour;
    behaviour.silent = true;
    return behaviour;
}

sim::Behaviour ReplyBytes(int n)
{
    sim::Behaviour behaviour;
    behaviour.replyBytes = n;
    return behaviour;
}

INSTANTIATE_TEST_SUITE_P(
    Unit, KeyAnswerTest,
    ::testing::Values(KeyCase{"ReportsTx", {}, true, 0, 1},
                      KeyCase{"ReportsRx", Reporting('R'), true, -9, 0},
                      KeyCase{"ReportsNeither", Reporting('?'), true, -9, 1},
                      KeyCase{"ReplyWithoutItsStateByte", ReplyBytes(2), true, -9, 1},
                      KeyCase{"Silent", Silent(), true, -5, 1},
                      KeyCase{"NotThere", {}, false, -6, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The client was told that its key failed: the key, when it completes
// all the same, is undone.
TEST_F(SequencerTest, SlowKeyAnsweredRprtMinus5IsUndoneWhenItCompletes)
{
    sim::Behaviour slow;
    slow.delay = 400ms;
    StartUnit(slow);
    Make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SetPtt(1).rprt, -5);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    ASSERT_TRUE(RunUntil([this] { return unit->FramesReceived() == 2 && worker->Idle(); })) << log.All();
    Settle();
    const std::vector<std::uint8_t> received = unit->Received();
    ASSERT_EQ(received.size(), 8u);
    EXPECT_EQ(received[1], 'T');
    EXPECT_EQ(received[5], 'R');
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(ptt->PttValue(), 0);
    EXPECT_TRUE(log.Contains("answered RPRT -5 after 150 ms, the command goes on"));
    EXPECT_TRUE(log.Contains("undone")) << log.All();
}

TEST_F(SequencerTest, LaterCommandSupersedesOneThatHasNotStarted)
{
    sim::Behaviour slow;
    slow.delay = 300ms;
    StartUnit(slow);
    Make();
    std::vector<std::string> order;
    std::vector<int> codes(3, 99);
    for (int i = 0; i < 3; ++i) {
        const int value = i == 1 ? 0 : 1;
        ptt->SetPtt(value, MakeClient(i + 1), [&order, &codes, i](Answer a) {
            order.push_back("c" + std::to_string(i + 1));
            codes[i] = a.rprt;
        });
        if (i == 0) { // the first cycle has begun before the others arrive
            ASSERT_TRUE(RunUntil([this] { return unit->FramesReceived() == 1; }));
        }
    }
    ASSERT_TRUE(RunUntil([&order] { return order.size() == 3; }));
    Settle();
    // The T 0 waiting behind the first T 1 is answered at once, before the
    // answers that wait for the unit.
    EXPECT_EQ(order.front(), "c2");
    EXPECT_EQ(codes[1], -9);
    EXPECT_TRUE(log.Contains("superseded by"));
    // The slow unit made both keys late: the first is undone once the unit
    // reports TX, the last is dropped before it starts. The superseded one
    // and the dropped one never reach the unit.
    EXPECT_EQ(codes[0], -5);
    EXPECT_EQ(codes[2], -5);
    EXPECT_TRUE(log.Contains("before it could start; dropped")) << log.All();
    const std::vector<std::uint8_t> received = unit->Received();
    ASSERT_EQ(received.size(), 8u);
    EXPECT_EQ(received[1], 'T');
    EXPECT_EQ(received[5], 'R');
    EXPECT_EQ(unit->State(), 'R');
}

TEST_F(SequencerTest, CommandsFromSeveralClientsShareOneState)
{
    StartUnit();
    Make();
    EXPECT_EQ(SetPtt(1, 1).rprt, 0);
    EXPECT_EQ(ptt->PttValue(), 1);
    EXPECT_EQ(SetPtt(0, 2).rprt, 0); // another client unkeys
    EXPECT_EQ(ptt->PttValue(), 0);
}

struct GoneCase {
    const char* name;
    bool orderly;
    std::uint64_t whoLeaves;
    std::uint8_t expected;
};

class ClientGoneTest : public SequencerTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ClientGoneTest, OnlyAnAbruptEndOfTheLastKeyerUnkeys)
{
    const GoneCase& c = GetParam();
    StartUnit();
    Make();
    ASSERT_EQ(SetPtt(1, 1).rprt, 0);
    ptt->ClientGone(MakeClient(c.whoLeaves), c.orderly);
    Settle();
    EXPECT_EQ(unit->State(), c.expected);
    EXPECT_EQ(log.Contains("went away without q"), c.expected == 'R');
}

INSTANTIATE_TEST_SUITE_P(Connection, ClientGoneTest,
                         ::testing::Values(GoneCase{"KeyerQuitWithQ", true, 1, 'T'},
                                           GoneCase{"KeyerDropped", false, 1, 'R'},
                                           GoneCase{"OtherClientDropped", false, 2, 'T'}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

TEST_F(SequencerTest, KeyerDroppingBeforeItsKeyRanLeavesTheUnitInRx)
{
    sim::Behaviour slow;
    slow.delay = 300ms;
    StartUnit(slow);
    Make();
    std::optional<Answer> first, second;
    ptt->SetPtt(0, MakeClient(2), [&first](Answer a) { first = a; });
    ASSERT_TRUE(RunUntil([this] { return unit->FramesReceived() == 1; }));
    ptt->SetPtt(1, MakeClient(1), [&second](Answer a) { second = a; });
    ptt->ClientGone(MakeClient(1), false);
    ASSERT_TRUE(RunUntil([&] { return first && second; }));
    Settle();
    EXPECT_EQ(second->rprt, -9); // superseded by the fail-safe
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_EQ(unit->FramesReceived(), 2); // T 0, then the fail-safe's RX: never TX
}

TEST_F(SequencerTest, TxTimeOutSwitchesToRxAndTheNextKeyWorks)
{
    StartUnit();
    SequencerSettings settings = Quiet();
    settings.txTimeout = 300ms;
    Make(settings);
    const auto keyed = std::chrono::steady_clock::now();
    ASSERT_EQ(SetPtt(1).rprt, 0);
    ASSERT_TRUE(RunUntil([this] { return ptt->State() == UnitState::Receive; }));
    EXPECT_GE(std::chrono::steady_clock::now() - keyed, 300ms);
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_TRUE(log.Contains("TX time-out"));
    EXPECT_EQ(SetPtt(1).rprt, 0);
    EXPECT_EQ(unit->State(), 'T');
}

TEST_F(SequencerTest, UnkeyingStopsTheTxTimeOut)
{
    StartUnit();
    SequencerSettings settings = Quiet();
    settings.txTimeout = 200ms;
    Make(settings);
    ASSERT_EQ(SetPtt(1).rprt, 0);
    ASSERT_EQ(SetPtt(0).rprt, 0);
    const int frames = unit->FramesReceived();
    // Well past the time-out: no fail-safe fires on a unit in RX.
    RunFor(500ms);
    EXPECT_EQ(unit->FramesReceived(), frames);
    EXPECT_FALSE(log.Contains("TX time-out"));
}

TEST_F(SequencerTest, ShutdownUnkeysWhatTheServerKeyed)
{
    StartUnit();
    Make();
    ASSERT_EQ(SetPtt(1).rprt, 0);
    bool done = false;
    ptt->Shutdown([&done] { done = true; });
    ASSERT_TRUE(RunUntil([&done] { return done; }));
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_TRUE(log.Contains("PTT shutdown"));
}

TEST_F(SequencerTest, ShutdownLeavesAUnitKeyedFromElsewhere)
{
    StartUnit();
    unit->SetState('T'); // the panel keyed it
    SequencerSettings settings = Quiet();
    settings.poll = 50ms;
    Make(settings);
    ASSERT_TRUE(RunUntil([this] { return ptt->State() == UnitState::Transmit; }));
    EXPECT_EQ(ptt->PttValue(), 1);
    bool done = false;
    ptt->Shutdown([&done] { done = true; });
    ASSERT_TRUE(RunUntil([&done] { return done; }));
    Settle();
    EXPECT_EQ(unit->State(), 'T');
}

TEST_F(SequencerTest, TxTimeOutWhoseRxDidNotTakeIsTriedAgain)
{
    StartUnit(Reporting('T')); // whatever it is told, the unit reports TX
    SequencerSettings settings = Quiet();
    settings.txTimeout = 200ms;
    Make(settings);
    ASSERT_EQ(SetPtt(1).rprt, 0);
    ASSERT_TRUE(RunUntil([this] { return log.Count("TX time-out") >= 2; })) << log.All();
    EXPECT_EQ(ptt->State(), UnitState::Transmit);
    unit->SetBehaviour({}); // it answers as it is again: the next try takes
    ASSERT_TRUE(RunUntil([this] { return ptt->State() == UnitState::Receive; }, 20s)) << log.All();
    EXPECT_EQ(unit->State(), 'R');
}

TEST_F(SequencerTest, AClientKeyDoesNotDropAWaitingFailSafe)
{
    StartUnit();
    Make();
    ASSERT_EQ(SetPtt(1, 1).rprt, 0);
    sim::Behaviour slow;
    slow.delay = 300ms;
    unit->SetBehaviour(slow);
    std::optional<Answer> key;
    ptt->SetPtt(1, MakeClient(2), [&key](Answer a) { key = a; }); // runs now
    ASSERT_TRUE(RunUntil([this] { return unit->FramesReceived() == 2; }));
    ptt->ClientGone(MakeClient(1), false); // the fail-safe's RX waits behind it
    std::optional<Answer> again;
    ptt->SetPtt(1, MakeClient(3), [&again](Answer a) { again = a; });
    ASSERT_TRUE(RunUntil([&] { return key && again; }));
    Settle();
    ASSERT_TRUE(RunUntil([this] { return ptt->Step() == server::KeySequence::Step::Idle; })) << log.All();
    // Client 3's key came after the fail-safe and never jumped it: the
    // fail-safe ran, client 3 timed out while it waited.
    EXPECT_TRUE(log.Contains("went away without q while keyed, RX (T 0): unit reported RX")) << log.All();
    EXPECT_EQ(again->rprt, -5);
    EXPECT_EQ(unit->State(), 'R');
}

TEST_F(SequencerTest, ShutdownUnkeysAUnitLostWhileKeyed)
{
    StartUnit();
    SequencerSettings settings = Quiet();
    settings.poll = 50ms;
    Make(settings);
    ASSERT_EQ(SetPtt(1).rprt, 0);
    unit->SetBehaviour(Silent()); // still obeys, answers nothing
    ASSERT_TRUE(RunUntil([this] { return log.Contains("lost: 3 polls without an answer"); }));
    ASSERT_EQ(ptt->State(), UnitState::Unknown);
    bool done = false;
    ptt->Shutdown([&done] { done = true; });
    ASSERT_TRUE(RunUntil([&done] { return done; }));
    EXPECT_EQ(unit->State(), 'R');
}

TEST_F(SequencerTest, PollsShowChangesMadeElsewhere)
{
    StartUnit();
    SequencerSettings settings = Quiet();
    settings.poll = 50ms;
    Make(settings);
    ASSERT_TRUE(RunUntil([this] { return ptt->State() == UnitState::Receive; }));
    unit->SetState('T');
    ASSERT_TRUE(RunUntil([this] { return ptt->State() == UnitState::Transmit; }));
    EXPECT_TRUE(log.Contains("unit on Com3 now reports TX"));
}

TEST_F(SequencerTest, ThreeUnansweredPollsLoseTheUnitAndAScanFindsItAgain)
{
    StartUnit();
    SequencerSettings settings = Quiet();
    settings.fixedPort = false;
    settings.poll = 50ms;
    settings.rescan = 100ms;
    Make(settings, std::nullopt);
    ASSERT_TRUE(RunUntil([this] { return log.Contains("unit found on Com3"); }));
    ASSERT_TRUE(RunUntil([this] { return ptt->State() == UnitState::Receive; }));
    unit->SetBehaviour(Silent());
    ASSERT_TRUE(RunUntil([this] { return log.Contains("unit on Com3 lost: 3 polls without an answer"); }, 20s));
    EXPECT_EQ(ptt->State(), UnitState::Unknown);
    EXPECT_EQ(SetPtt(1).rprt, -6); // no unit: nothing is sent
    unit->Stop();
    sim::SimulatedUnit moved(ports.Ports(), 5);
    ASSERT_TRUE(moved.Start()) << moved.Error();
    ASSERT_TRUE(RunUntil([this] { return log.Contains("unit found on Com5"); }, 20s));
    EXPECT_EQ(SetPtt(1).rprt, 0);
    EXPECT_EQ(moved.State(), 'T');
    Settle();
    ptt.reset();
    worker.reset();
}

TEST_F(SequencerTest, AnUnpluggedUnitIsLoggedWhenLostAndWhenBackNotAtEveryPoll)
{
    StartUnit();
    SequencerSettings settings = Quiet();
    settings.poll = 20ms;
    Make(settings);
    ASSERT_TRUE(RunUntil([this] { return ptt->State() == UnitState::Receive; }));
    unit->Stop(); // unplugged: the port's device is gone
    ASSERT_TRUE(RunUntil([this] { return ptt->State() == UnitState::Unknown; }));
    RunFor(300ms); // polls go on, each finding no device
    StartUnit();
    ASSERT_TRUE(RunUntil([this] { return log.Contains("answers again"); }));
    unit->Stop(); // and once more
    ASSERT_TRUE(RunUntil([this] { return log.Count(" lost: ") == 2; })) << log.All();
    RunFor(100ms);
    StartUnit();
    ASSERT_TRUE(RunUntil([this] { return log.Count("answers again") == 2; })) << log.All();
    RunFor(100ms);
    // Each loss: why, then that the unit is lost; each return: one line.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Com3 could not be opened: no device",
                               "unit on Com3 lost: 3 polls without an answer",
                               "unit on Com3 answers again",
                               "Com3 could not be opened: no device",
                               "unit on Com3 lost: 3 polls without an answer",
                               "unit on Com3 answers again",
                           }));
}

TEST_F(SequencerTest, NoUnitAtStartIsScannedForAgain)
{
    SequencerSettings settings = Quiet();
    settings.fixedPort = false;
    settings.rescan = 100ms;
    Make(settings, std::nullopt);
    ASSERT_TRUE(RunUntil([this] { return log.Contains("no unit answers on Com1 to Com16"); }));
    EXPECT_EQ(SetPtt(1).rprt, -6);
    StartUnit();
    ASSERT_TRUE(RunUntil([this] { return log.Contains("unit found on Com3"); }));
    EXPECT_EQ(SetPtt(1).rprt, 0);
    EXPECT_EQ(log.Count("no unit answers"), 1u); // said once, not at every scan
}

// A transceiver that reports TX at the radio all along (its own PTT, a foot
// switch), and answers every T n with RPRT 0: CAT cannot stop it.
servertest::FakeUpstream::Script KeyedAtTheRadio()
{
    return servertest::ObligingTransceiver([](int, const std::string& line) {
        using Steps = std::optional<std::vector<servertest::FakeUpstream::Step>>;
        return line == "t" ? Steps{{{0ms, "1\n"}}} : Steps{}; // keyed at the radio, all along
    });
}

// A transceiver whose answer to the client's T 0 (the second, after the
// start's) is RPRT -6; `unkeys` counts the T 0 it heard.
servertest::FakeUpstream::Script TheClientsUnkeyFails(int& unkeys)
{
    return servertest::ObligingTransceiver([&unkeys](int, const std::string& line) {
        using Steps = std::optional<std::vector<servertest::FakeUpstream::Step>>;
        return line == "T 0" && ++unkeys == 2 ? Steps{{{0ms, "RPRT -6\n"}}} : Steps{};
    });
}

// With the transceiver's own rigctld behind the server: Hamlib's dummy
// transceiver, seen through a proxy that notes when each line crossed.
class UpstreamSequencerTest : public SequencerTest {
protected:
    static constexpr auto kLead = 60ms;
    static constexpr auto kTail = 60ms;

    void StartUnitWithTimes()
    {
        StartUnit();
        unit->SetTrace([this](const std::string& line) {
            std::lock_guard lock(m_framesMutex);
            m_frames.push_back({std::chrono::steady_clock::now(), line});
        });
    }

    void Connect(const std::string& port)
    {
        // Reconnects after 250 ms, not the program's 2 s.
        upstream = std::make_unique<server::UpstreamRig>(io, "127.0.0.1", port, server::UpstreamTiming{250ms, 1s});
        upstream->Start();
        ASSERT_TRUE(RunUntil([this] { return upstream->Connected(); }));
    }

    SequencerSettings WithUpstream()
    {
        SequencerSettings settings = Quiet();
        settings.lead = kLead;
        settings.tail = kTail;
        return settings;
    }

    // When the unit saw the frame with this command byte ("54" TX, "52" RX).
    std::optional<std::chrono::steady_clock::time_point> FrameTime(const std::string& command, int nth = 1)
    {
        std::lock_guard lock(m_framesMutex);
        for (const auto& [at, line] : m_frames)
            if (line.rfind("frame FA " + command, 0) == 0 && --nth == 0)
                return at;
        return std::nullopt;
    }

    static std::optional<std::chrono::steady_clock::time_point>
    LineTime(const std::vector<servertest::RecordingProxy::Line>& lines, bool toTarget, const std::string& text,
             std::size_t after = 0)
    {
        for (std::size_t i = after; i < lines.size(); ++i)
            if (lines[i].toTarget == toTarget && lines[i].text == text)
                return lines[i].at;
        return std::nullopt;
    }

    void TearDown() override
    {
        ptt.reset();
        upstream.reset();
        unit.reset(); // its thread writes the frames below until it stops
    }

    std::unique_ptr<server::UpstreamRig> upstream;
    std::mutex m_framesMutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> m_frames;
};

TEST_F(UpstreamSequencerTest, KeysTheUnitFirstAndUnkeysItLast)
{
    servertest::RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    servertest::RecordingProxy proxy(rigctld.Port());
    StartUnitWithTimes();
    Connect(proxy.Port());
    Make(WithUpstream(), kPort, upstream.get());

    // The transceiver's answer comes back as its code, for the client's
    // own form of the request.
    const Answer keyed = SetPtt(1);
    EXPECT_EQ(keyed.rprt, 0);
    EXPECT_FALSE(keyed.raw.has_value());
    EXPECT_EQ(unit->State(), 'T');
    const Answer unkeyed = SetPtt(0);
    EXPECT_EQ(unkeyed.rprt, 0);
    EXPECT_EQ(unit->State(), 'R');

    const std::vector<servertest::RecordingProxy::Line> wire = proxy.Lines();
    const auto unitTx = FrameTime("54");
    const auto rigTx = LineTime(wire, true, "T 1");
    const auto rigRxAnswered = [&] {
        for (std::size_t i = 0; i < wire.size(); ++i)
            if (wire[i].toTarget && wire[i].text == "T 0")
                return LineTime(wire, false, "RPRT 0", i + 1);
        return std::optional<std::chrono::steady_clock::time_point>{};
    }();
    const auto unitRx = FrameTime("52");
    ASSERT_TRUE(unitTx && rigTx && rigRxAnswered && unitRx);
    // The unit switched and confirmed before the transceiver was keyed,
    // at least the lead before; it went back at least the tail after the
    // transceiver said it had stopped.
    EXPECT_GE(*rigTx - *unitTx, kLead);
    EXPECT_GE(*unitRx - *rigRxAnswered, kTail);
}

// A stop that begins while a key waits out its lead: the transceiver is
// never keyed, the client hears that the key failed, and the unit goes
// back to RX.
TEST_F(UpstreamSequencerTest, AStopDuringTheLeadNeverKeysTheTransceiver)
{
    servertest::RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    servertest::RecordingProxy proxy(rigctld.Port());
    StartUnitWithTimes();
    Connect(proxy.Port());
    SequencerSettings settings = WithUpstream();
    settings.lead = 20s; // the stop does not wait it out
    Make(settings, kPort, upstream.get());

    std::optional<Answer> keyed;
    ptt->SetPtt(1, MakeClient(1), [&keyed](Answer a) { keyed = std::move(a); });
    ASSERT_TRUE(RunUntil([this] { return unit->State() == 'T'; }));
    bool done = false;
    ptt->Shutdown([&done] { done = true; });
    ASSERT_TRUE(RunUntil([&done] { return done; }));
    ASSERT_TRUE(keyed.has_value());
    EXPECT_NE(keyed->rprt, 0);
    EXPECT_EQ(unit->State(), 'R');
    for (const servertest::RecordingProxy::Line& line : proxy.Lines())
        EXPECT_FALSE(line.toTarget && line.text == "T 1") << "the transceiver was keyed during the stop";
}

TEST_F(UpstreamSequencerTest, WithoutTheTransceiverKeyingIsRefusedAndTheUnitStaysInRx)
{
    StartUnit();
    upstream = std::make_unique<server::UpstreamRig>(io, "127.0.0.1", servertest::FreePort());
    upstream->Start();
    Make(WithUpstream(), kPort, upstream.get());
    EXPECT_EQ(SetPtt(1).rprt, -6);
    // Nor does an unkey switch the unit: the transceiver, whatever keyed
    // it, has not confirmed T 0 since the start.
    EXPECT_EQ(SetPtt(0).rprt, -6);
    EXPECT_EQ(unit->FramesReceived(), 0);
    EXPECT_EQ(unit->State(), 'R');
}

// A T 0 that the transceiver never confirmed (its link went down first)
// keeps the unit in TX, and is sent again once the link is back: rigctld
// keeps its PTT across connections. Only its RPRT 0 lets the unit go.
TEST_F(UpstreamSequencerTest, AnUnconfirmedUnkeyKeepsTheUnitInTxUntilTheNextConnectionConfirmsIt)
{
    int unkeys = 0;
    servertest::FakeUpstream fake(io, servertest::ObligingTransceiver([&unkeys](int connection, const std::string& line) {
        using Steps = std::optional<std::vector<servertest::FakeUpstream::Step>>;
        // The first T 0 is the start's; the second is the client's.
        if (line == "T 0" && ++unkeys == 2 && connection == 1)
            return Steps{{{200ms, "", true}}}; // no answer, and the link goes down
        return Steps{};
    }));
    StartUnit();
    Connect(fake.Port());
    SequencerSettings settings = WithUpstream();
    settings.upstreamDeadline = 1s;
    // No retry from the back-off during the test: only the link's coming
    // back can send the T 0 again.
    settings.retryFirst = 30s;
    settings.retryMost = 30s;
    Make(settings, kPort, upstream.get());
    ASSERT_EQ(SetPtt(1).rprt, 0);
    EXPECT_EQ(SetPtt(0).rprt, -5);
    ASSERT_TRUE(RunUntil([this] { return log.Contains("did not confirm T 0"); })) << log.All();
    EXPECT_EQ(unit->State(), 'T');
    EXPECT_TRUE(ptt->TransceiverMayBeKeyed());
    ASSERT_TRUE(RunUntil([this] { return unit->State() == 'R'; }, 20s)) << log.All();
    const auto heard = fake.Requests();
    EXPECT_NE(std::find(heard.begin(), heard.end(), servertest::FakeUpstream::Heard{2, "T 0"}), heard.end());
    EXPECT_FALSE(ptt->TransceiverMayBeKeyed());
    const std::size_t sent = fake.Requests().size();
    Settle();
    // Confirmed now: not sent again.
    RunFor(1s);
    EXPECT_EQ(fake.Requests().size(), sent);
}

struct RefusalCase {
    const char* name;
    std::vector<servertest::FakeUpstream::Step> answer; // to T 1
    int rprt;
    bool mayHaveKeyed; // so T 0 must be sent and confirmed before the unit goes back
};

class UpstreamRefusalTest : public UpstreamSequencerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UpstreamRefusalTest, TransceiverThatDoesNotKeyTakesTheUnitBackToRxInOrder)
{
    const RefusalCase& c = GetParam();
    servertest::FakeUpstream fake(io, servertest::ObligingTransceiver([&c](int, const std::string& line) {
        return line == "T 1" ? std::make_optional(c.answer) : std::nullopt;
    }));
    StartUnit();
    Connect(fake.Port());
    SequencerSettings settings = WithUpstream();
    settings.upstreamDeadline = 300ms;
    Make(settings, kPort, upstream.get());
    const Answer answer = SetPtt(1);
    EXPECT_EQ(answer.rprt, c.rprt);
    EXPECT_FALSE(answer.raw.has_value()); // never the transceiver's bytes: they could read as a success
    ASSERT_TRUE(RunUntil([this] { return unit->FramesReceived() == 2; }, 20s)) << log.All();
    Settle();
    EXPECT_EQ(unit->State(), 'R') << log.All();
    EXPECT_EQ(ptt->PttValue(), 0);
    EXPECT_FALSE(ptt->TransceiverMayBeKeyed());
    // A definite refusal owes nothing: no T 0 follows it.
    const auto heard = fake.Requests();
    const auto key = std::find_if(heard.begin(), heard.end(), [](const auto& h) { return h.line == "T 1"; });
    const bool unkeyed = std::any_of(key, heard.end(), [](const auto& h) { return h.line == "T 0"; });
    EXPECT_EQ(unkeyed, c.mayHaveKeyed);
}

INSTANTIATE_TEST_SUITE_P(
    Upstream, UpstreamRefusalTest,
    ::testing::Values(RefusalCase{"AnswersInvalid", {{0ms, "RPRT -1\n"}}, -1, false},
                      RefusalCase{"AnswersNotAvailable", {{0ms, "RPRT -11\n"}}, -11, false},
                      RefusalCase{"AnswersItsOwnTimeOut", {{0ms, "RPRT -5\n"}}, -5, true},
                      RefusalCase{"AnswersAnIoError", {{0ms, "RPRT -6\n"}}, -6, true},
                      RefusalCase{"AnswersWhatIsNoRprt", {{0ms, "1\n"}}, -8, true},
                      RefusalCase{"AnswersAnRprtWithoutCode", {{0ms, "RPRT -\n"}}, -8, true},
                      RefusalCase{"NeverAnswers", {}, -5, true},
                      RefusalCase{"ClosesTheConnection", {{0ms, "", true}}, -6, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The TX time-out counts from the first TX: a spell in which the unit
// does not answer does not start it again.
TEST_F(SequencerTest, TxTimeOutCountsThroughASpellWithoutAnswers)
{
    StartUnit();
    SequencerSettings settings = Quiet();
    settings.poll = 50ms;
    settings.txTimeout = 3s;
    Make(settings);
    ASSERT_EQ(SetPtt(1).rprt, 0);
    RunFor(200ms);
    unit->SetBehaviour(Silent()); // deaf: it obeys and says nothing
    ASSERT_TRUE(RunUntil([this] { return log.Contains("lost: 3 polls without an answer"); }));
    RunFor(1500ms);
    unit->SetBehaviour({});
    const auto answersAgain = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunUntil([this] { return log.Contains("TX time-out"); })) << log.All();
    // Begun again at the answer, it would have waited the whole 3 s from
    // there.
    EXPECT_LT(std::chrono::steady_clock::now() - answersAgain, 2500ms) << log.All();
    ASSERT_TRUE(RunUntil([this] { return unit->State() == 'R'; }));
}

// A unit that leaves TX behind the server's back (another program, a dip
// of its supply) while the transceiver is keyed: the fast polls of TX see
// it, and the transceiver is unkeyed at once.
TEST_F(UpstreamSequencerTest, AUnitThatLeavesTxUnkeysTheTransceiverAtTheNextPoll)
{
    servertest::RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    servertest::RecordingProxy proxy(rigctld.Port());
    StartUnitWithTimes();
    Connect(proxy.Port());
    SequencerSettings settings = WithUpstream();
    settings.poll = 1s;
    settings.txPoll = 50ms;
    Make(settings, kPort, upstream.get());
    ASSERT_EQ(SetPtt(1).rprt, 0);
    const std::uint64_t before = ptt->Polls();
    unit->SetState('R');
    ASSERT_TRUE(RunUntil([&proxy] {
        int unkeys = 0;
        for (const auto& line : proxy.Lines())
            unkeys += line.toTarget && line.text == "T 0";
        return unkeys >= 2; // the start's, then the fail-safe's
    })) << log.All();
    // Seen at the first poll after the change (or the one under way).
    EXPECT_LE(ptt->Polls() - before, 2u) << log.All();
    EXPECT_TRUE(log.Contains("while the transceiver is keyed: unkeying the transceiver at once")) << log.All();
    ASSERT_TRUE(RunUntil([this] { return ptt->Step() == server::KeySequence::Step::Idle; })) << log.All();
    EXPECT_FALSE(ptt->TransceiverMayBeKeyed());
    // Back in RX, the polls are slow again.
    const std::uint64_t idle = ptt->Polls();
    RunFor(500ms);
    EXPECT_LE(ptt->Polls() - idle, 1u);
}

// Whatever keyed the transceiver before, the server's first request after
// the link's own is T 0, and a key waits for its confirmation.
TEST_F(UpstreamSequencerTest, TheFirstRequestIsTZeroAndAKeyWaitsForIt)
{
    servertest::FakeUpstream fake(io, servertest::ObligingTransceiver({}, 20ms));
    StartUnit();
    Connect(fake.Port());
    Make(WithUpstream(), kPort, upstream.get());
    EXPECT_EQ(SetPtt(1).rprt, 0);
    std::vector<std::string> lines;
    for (const auto& heard : fake.Requests())
        lines.push_back(heard.line);
    const std::vector<std::string> check = servertest::CheckRequests();
    ASSERT_GE(lines.size(), check.size() + 2);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + check.size()), check);
    EXPECT_EQ(lines[check.size()], "T 0");
    EXPECT_EQ(lines[check.size() + 1], "T 1");
    EXPECT_TRUE(log.Contains("confirmed T 0: unkeyed at the start")) << log.All();
}

} // namespace

namespace {

// The rigctl front end writes an answer at once and takes the client's
// next line from inside the reply: the reply of a superseded command may
// bring that client's next PTT command while the queue is still being
// gone through.
TEST_F(SequencerTest, ACommandSentFromTheReplyOfASupersededOneIsAnsweredOnce)
{
    sim::Behaviour slow;
    slow.delay = 300ms;
    StartUnit(slow);
    Make();
    std::optional<Answer> first, superseded, last;
    int nextAnswers = 0;
    ptt->SetPtt(1, MakeClient(1), [&first](Answer a) { first = a; });
    ASSERT_TRUE(RunUntil([this] { return unit->FramesReceived() == 1; }));
    ptt->SetPtt(1, MakeClient(2), [&](Answer a) {
        superseded = a;
        ptt->SetPtt(0, MakeClient(2), [&nextAnswers](Answer) { ++nextAnswers; });
    });
    ptt->SetPtt(1, MakeClient(3), [&last](Answer a) { last = a; });
    ASSERT_TRUE(RunUntil([&] { return first && superseded && last; })) << log.All();
    EXPECT_EQ(superseded->rprt, -9);
    EXPECT_TRUE(RunUntil([&] { return nextAnswers > 0; }, 5s))
        << "the command sent from inside the reply was never answered\n" << log.All();
    Settle();
    EXPECT_EQ(nextAnswers, 1);
}

// A server killed while it had the transceiver keyed left a record saying
// so; one started after it without a link to that transceiver cannot
// confirm T 0, so the unit must stay in TX.
TEST_F(SequencerTest, ARecordOfAKeyedTransceiverKeepsTheUnitInTxWithoutALinkToIt)
{
    StartUnit();
    unit->SetState('T'); // as the killed server left it
    worker = std::make_unique<server::UnitWorker>(kPort, [this](std::function<void()> f) {
        asio::post(io, std::move(f));
    });
    ptt = std::make_unique<PttSequencer>(io, *worker, nullptr, Quiet());
    PttSequencer::Record left;
    left.unit = true;
    left.transceiver = true;
    left.port = kPort;
    ptt->Start(left);
    RunFor(4 * Quiet().retryFirst); // past the first tries of an owed RX
    Settle();
    EXPECT_EQ(unit->State(), 'T') << "the unit went to RX while the transceiver may still be keyed\n" << log.All();
}

// The TX time-out counts continuous TX as far as the server knows: a key
// made while the time-out's own RX is still owed (no reply showed RX since
// the first TX) is under the time-out too.
TEST_F(SequencerTest, AKeyWhileTheTimeOutsRxIsOwedIsTimedOutToo)
{
    StartUnit();
    SequencerSettings settings = Quiet();
    settings.txTimeout = 300ms;
    settings.retryFirst = 20s; // the owed RX is not sent again during the test
    settings.retryMost = 20s;
    settings.answerWithin = 5s; // a cycle after a lost reply waits for the line to settle
    Make(settings);
    ASSERT_EQ(SetPtt(1).rprt, 0);
    unit->SetBehaviour(Silent()); // obeys, answers nothing
    ASSERT_TRUE(RunUntil([this] { return log.Contains("TX time-out") && ptt->UnitRxOwed(); })) << log.All();
    unit->SetBehaviour({});
    ASSERT_EQ(SetPtt(1).rprt, 0);
    ASSERT_EQ(unit->State(), 'T');
    EXPECT_TRUE(RunUntil([this] { return log.Count("PTT TX time-out: TX for 300 ms, RX (T 0): switching to RX") >= 2; }, 5s))
        << "a key made while the TX time-out's RX was owed has no TX time-out\n" << log.All();
}

// The unit's commands in the order it received them ('T', 'R', 'S').
std::string CommandsReceived(const sim::SimulatedUnit& unit)
{
    const std::vector<std::uint8_t> received = unit.Received();
    std::string commands;
    for (std::size_t i = 1; i < received.size(); i += 4)
        commands += static_cast<char>(received[i]);
    return commands;
}

// With the transceiver keyed by no client (its own PTT, VOX): the unit is
// put in TX and, whatever its reply, never sent RX while the transceiver
// still reports TX.
TEST_F(UpstreamSequencerTest, TxReportedByTheTransceiverNeverSendsTheUnitToRx)
{
    servertest::FakeUpstream fake(io, KeyedAtTheRadio());
    StartUnit(Silent()); // obeys, its replies are lost
    Connect(fake.Port());
    SequencerSettings settings = WithUpstream();
    settings.poll = 50ms;
    Make(settings, kPort, upstream.get());
    // Two more frames after the TX (each waits for the line to settle
    // after the reply that did not come).
    ASSERT_TRUE(RunUntil([this] {
        const std::string commands = CommandsReceived(*unit);
        const std::size_t tx = commands.find('T');
        return tx != std::string::npos && commands.size() >= tx + 3;
    })) << CommandsReceived(*unit) << "\n" << log.All();
    const std::string commands = CommandsReceived(*unit);
    EXPECT_EQ(commands.find('R', commands.find('T')), std::string::npos)
        << "the unit was sent RX while the transceiver reported TX: " << commands << "\n" << log.All();
    EXPECT_EQ(unit->State(), 'T');
}

// While the transceiver's T 0 is owed, a poll that shows the unit out of TX
// has T 0 sent at once, not at the next retry of the back-off.
TEST_F(UpstreamSequencerTest, AUnitThatLeavesTxWhileTZeroIsOwedHasItSentAtOnce)
{
    int unkeys = 0;
    servertest::FakeUpstream fake(io, TheClientsUnkeyFails(unkeys));
    StartUnit();
    Connect(fake.Port());
    SequencerSettings settings = WithUpstream();
    settings.poll = 50ms;
    settings.txPoll = 50ms;
    settings.retryFirst = 20s; // no retry from the back-off during the test
    settings.retryMost = 20s;
    Make(settings, kPort, upstream.get());
    ASSERT_EQ(SetPtt(1).rprt, 0);
    EXPECT_NE(SetPtt(0).rprt, 0);
    ASSERT_EQ(ptt->Step(), server::KeySequence::Step::RigOwed) << log.All();
    ASSERT_EQ(unit->State(), 'T');
    unit->SetState('R'); // its panel, or a dip of its supply
    EXPECT_TRUE(RunUntil([&unkeys] { return unkeys >= 3; }, 4s))
        << "the unit left TX while T 0 was owed and no T 0 went out\n" << log.All();
}

// A client's T 0 that the transceiver does not confirm is answered as the
// failure it is, also when nothing of the server's was keyed there: the
// client cannot tell that the transceiver stopped.
TEST_F(UpstreamSequencerTest, AClientsTZeroTheTransceiverDidNotConfirmIsNoSuccess)
{
    int unkeys = 0;
    servertest::FakeUpstream fake(io, TheClientsUnkeyFails(unkeys));
    StartUnit();
    Connect(fake.Port());
    Make(WithUpstream(), kPort, upstream.get());
    ASSERT_TRUE(RunUntil([this] { return ptt->Step() == server::KeySequence::Step::Idle; })) << log.All();
    EXPECT_NE(SetPtt(0).rprt, 0) << log.All();
    EXPECT_EQ(unkeys, 2);
}

} // namespace

namespace {

// A client that keys and unkeys while the transceiver transmits at the
// radio takes nothing away from what the transceiver says: its T 0 does
// not stop a foot switch, and the unit must stay in TX while t says 1.
TEST_F(UpstreamSequencerTest, AClientKeyOverTxAtTheRadioNeverSendsTheUnitToRx)
{
    servertest::FakeUpstream fake(io, KeyedAtTheRadio());
    StartUnit();
    Connect(fake.Port());
    SequencerSettings settings = WithUpstream();
    settings.poll = 50ms;
    settings.answerWithin = 5s; // the answers are not what is judged here
    Make(settings, kPort, upstream.get());
    ASSERT_TRUE(RunUntil([this] {
        return unit->State() == 'T' && ptt->Step() == server::KeySequence::Step::Keyed;
    })) << log.All();
    ASSERT_TRUE(log.Contains("that no client asked for")) << log.All();
    // A station program begins and ends an over of its own.
    EXPECT_EQ(SetPtt(1).rprt, 0) << log.All();
    const Answer unkeyed = SetPtt(0);
    Settle();
    const std::string commands = CommandsReceived(*unit);
    EXPECT_EQ(commands.find('R', commands.find('T')), std::string::npos)
        << "the unit was sent RX while the transceiver reported TX at the radio: " << commands << "\n" << log.All();
    EXPECT_NE(unkeyed.rprt, 0) << "a T 0 that left the transceiver transmitting was answered as done\n" << log.All();
}

// A client's T 0 that comes while the start's T 0 is still not confirmed
// sends that T 0, and once the transceiver confirms it, the unit to RX:
// RPRT 0 means the unit reports RX.
TEST_F(UpstreamSequencerTest, AClientsTZeroBeforeTheStartsIsAnsweredOnlyOnceTheUnitReportsRx)
{
    int unkeys = 0;
    servertest::FakeUpstream fake(io, servertest::ObligingTransceiver([&unkeys](int, const std::string& line) {
        using Steps = std::optional<std::vector<servertest::FakeUpstream::Step>>;
        // The start's T 0 fails as one that may have been carried out.
        return line == "T 0" && ++unkeys == 1 ? Steps{{{0ms, "RPRT -5\n"}}} : Steps{};
    }));
    StartUnit();
    unit->SetState('T'); // keyed at its own panel before the server started
    Connect(fake.Port());
    SequencerSettings settings = WithUpstream();
    settings.retryFirst = 20s; // the start's T 0 goes with the client's command, not from the back-off
    settings.retryMost = 20s;
    settings.answerWithin = 5s;
    Make(settings, kPort, upstream.get());
    ASSERT_TRUE(RunUntil([this] { return log.Contains("did not confirm T 0 at the start"); })) << log.All();
    ASSERT_EQ(ptt->Step(), server::KeySequence::Step::Starting);
    const Answer answer = SetPtt(0);
    Settle();
    EXPECT_FALSE(answer.rprt == 0 && unit->State() != 'R')
        << "T 0 was answered RPRT 0 and the unit was never sent RX: " << CommandsReceived(*unit) << "\n"
        << log.All();
    EXPECT_EQ(unit->State(), 'R') << log.All();
}

// A record of a server killed while it had the unit keyed but not yet the
// transceiver (it was in the lead): the new server still sends T 0 first,
// before anything else, and before the unit goes to RX.
TEST_F(UpstreamSequencerTest, ARecordOfAKeyedUnitStillSendsTZeroFirst)
{
    servertest::FakeUpstream fake(io, servertest::ObligingTransceiver());
    StartUnitWithTimes();
    unit->SetState('T'); // as the killed server left it
    Connect(fake.Port());
    worker = std::make_unique<server::UnitWorker>(kPort, [this](std::function<void()> f) {
        asio::post(io, std::move(f));
    });
    ptt = std::make_unique<PttSequencer>(io, *worker, upstream.get(), WithUpstream());
    PttSequencer::Record left;
    left.unit = true;
    left.port = kPort;
    ptt->Start(left);
    ASSERT_TRUE(RunUntil([this] { return unit->State() == 'R'; })) << log.All();
    Settle();
    EXPECT_EQ(SetPtt(1).rprt, 0) << log.All();
    std::vector<std::string> lines;
    for (const auto& heard : fake.Requests())
        lines.push_back(heard.line);
    const std::size_t first = servertest::CheckRequests().size(); // after the link's own
    ASSERT_GT(lines.size(), first);
    EXPECT_EQ(lines[first], "T 0") << "the first request after the link's own was " << lines[first] << "\n"
                                   << log.All();
    // And its RPRT 0 came before the unit's RX.
    std::optional<std::chrono::steady_clock::time_point> confirmed;
    for (const auto& timed : fake.Timeline())
        if (!timed.request && timed.text == "RPRT 0\n") {
            confirmed = timed.at;
            break;
        }
    const auto unitRx = FrameTime("52");
    ASSERT_TRUE(unitRx.has_value());
    ASSERT_TRUE(confirmed.has_value()) << "no T 0 was confirmed before the unit went to RX\n" << log.All();
    EXPECT_LT(*confirmed, *unitRx);
}

// The TX time-out fires once for one spell of TX, also when it runs out
// while a key is still being made.
TEST_F(UpstreamSequencerTest, ATxTimeOutDuringTheLeadFiresOnce)
{
    servertest::RigctldProcess rigctld;
    ASSERT_EQ(rigctld.Start(), "");
    StartUnit();
    Connect(rigctld.Port());
    SequencerSettings settings = WithUpstream();
    settings.lead = 1s; // the time-out runs out during it
    settings.txTimeout = 300ms;
    settings.answerWithin = 5s;
    Make(settings, kPort, upstream.get());
    EXPECT_EQ(SetPtt(1).rprt, 0) << log.All();
    ASSERT_TRUE(RunUntil([this] { return unit->State() == 'R' && ptt->Step() == server::KeySequence::Step::Idle; }))
        << log.All();
    Settle();
    RunFor(500ms);
    Settle();
    EXPECT_EQ(log.Count("PTT TX time-out: TX for 300 ms, RX (T 0): switching to RX"), 1u) << log.All();
    EXPECT_EQ(CommandsReceived(*unit), "TR") << log.All();
}

// While the transceiver transmits at the radio and the unit will not stay
// in TX (it answers RX to everything), TX is sent again at each poll; the
// log says so once, not at every poll.
TEST_F(UpstreamSequencerTest, AUnitThatKeepsRefusingTxUnderTxAtTheRadioIsLoggedOnce)
{
    servertest::FakeUpstream fake(io, KeyedAtTheRadio());
    StartUnit(Reporting('R'));
    Connect(fake.Port());
    SequencerSettings settings = WithUpstream();
    settings.poll = 50ms;
    settings.txPoll = 50ms;
    Make(settings, kPort, upstream.get());
    ASSERT_TRUE(RunUntil([this] { return log.Contains("that no client asked for"); })) << log.All();
    const std::uint64_t from = ptt->Polls();
    ASSERT_TRUE(RunUntil([&] { return ptt->Polls() >= from + 20; })) << log.All();
    EXPECT_LE(log.Count("while the transceiver transmits on its own: TX again"), 2u) << log.All();
    EXPECT_LE(log.Count("PTT fail-safe: the transceiver reports TX that no client asked for, TX (T 1)"), 2u)
        << log.All();
}

// A command sent from inside the reply of one that was superseded arrived
// after the command that superseded it: it takes that one's place in turn.
TEST_F(SequencerTest, ACommandSentFromTheReplyOfASupersededOneSupersedesInTurn)
{
    sim::Behaviour slow;
    slow.delay = 300ms;
    StartUnit(slow);
    SequencerSettings settings = Quiet();
    settings.answerWithin = 5s; // nothing is dropped for lack of time
    Make(settings);
    std::optional<Answer> first, superseded, superseding, last;
    ptt->SetPtt(1, MakeClient(1), [&first](Answer a) { first = a; });
    ASSERT_TRUE(RunUntil([this] { return unit->FramesReceived() == 1; }));
    ptt->SetPtt(1, MakeClient(2), [&](Answer a) {
        superseded = a;
        ptt->SetPtt(0, MakeClient(2), [&last](Answer b) { last = b; });
    });
    ptt->SetPtt(1, MakeClient(3), [&superseding](Answer a) { superseding = a; });
    ASSERT_TRUE(RunUntil([&] { return first && superseded && superseding && last; }, 20s)) << log.All();
    Settle();
    EXPECT_EQ(superseded->rprt, -9);
    // The last to arrive was client 2's T 0: client 3's key, waiting when
    // it came, is replaced by it and never runs.
    EXPECT_EQ(superseding->rprt, -9) << log.All();
    EXPECT_EQ(unit->State(), 'R') << CommandsReceived(*unit) << "\n" << log.All();
}

// A State asked for waits behind a poll; the poll's reply makes the
// sequence send a command of its own at once. Both run, each answered,
// and the sequencer goes on taking commands.
struct StateAskCase {
    const char* name;
    // Brings the sequence to where the next poll's reply (the unit
    // reporting `polled`) makes it send the unit a command.
    bool unitOwedSilently;
    std::uint8_t polled;
};

class StateAskTest : public SequencerTest, public ::testing::WithParamInterface<StateAskCase> {};

TEST_P(StateAskTest, AStateAskAndTheSequencesOwnCycleBothRun)
{
    const StateAskCase& c = GetParam();
    StartUnit();
    SequencerSettings settings = Quiet();
    settings.poll = 40ms;
    settings.txPoll = 40ms;
    settings.lostAfterPolls = 1000;
    settings.retryFirst = 60s; // the sequence's command comes from the poll only
    settings.retryMost = 60s;
    Make(settings);
    ASSERT_EQ(SetPtt(1).rprt, 0);
    if (c.unitOwedSilently) {
        sim::Behaviour silent;
        silent.silent = true;
        unit->SetBehaviour(silent);
        SetPtt(0);
        ASSERT_TRUE(RunUntil([this] { return ptt->UnitRxOwed(); })) << log.All();
    }
    sim::Behaviour slow;
    slow.delay = 300ms;
    unit->SetBehaviour(slow);
    unit->SetState(c.polled);
    const int frames = unit->FramesReceived();
    ASSERT_TRUE(RunUntil([&] { return unit->FramesReceived() > frames; }));
    // A poll is under way: the State waits behind it.
    std::optional<server::CycleResult> state;
    ptt->AskState([&state](const server::CycleResult& result) { state = result; });
    ASSERT_TRUE(RunUntil([&state] { return state.has_value(); })) << log.All();
    EXPECT_EQ(state->outcome, server::CycleResult::Outcome::Reported);
    // The sequence's own RX went too, and the next command is taken.
    ASSERT_TRUE(RunUntil([this] { return unit->State() == 'R' && ptt->Step() == server::KeySequence::Step::Idle; }))
        << log.All();
    unit->SetBehaviour({});
    // A poll may be under way still with the slow reply; the unit takes one
    // cycle at a time, so its next frame comes once that poll is over, and
    // the key is not held behind it past its answer's time.
    const int settled = unit->FramesReceived();
    ASSERT_TRUE(RunUntil([&] { return unit->FramesReceived() > settled; }));
    EXPECT_EQ(SetPtt(1).rprt, 0);
    EXPECT_EQ(unit->State(), 'T');
}

INSTANTIATE_TEST_SUITE_P(
    Polls, StateAskTest,
    ::testing::Values(StateAskCase{"UnitOwedAnswersAgain", true, 'T'},
                      StateAskCase{"KeyedUnitReportsNeither", false, '?'}),
    [](const ::testing::TestParamInfo<StateAskCase>& info) { return std::string(info.param.name); });

} // namespace
