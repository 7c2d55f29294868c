// The control clients' commands and the station's events, through the
// real sequencer and unit worker on a simulated unit behind a real
// pseudo-terminal; the transceiver is Hamlib's rigctld, or a scripted one
// where it must refuse or fall silent. The event loop runs on the test's
// thread.
#include "server/control/SequencerControl.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/ptt/PttSequencer.h"
#include "server/station/StationRouter.h"
#include "server/station/VirtualRig.h"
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
using control::Outcome;
using control::RequestKind;
using control::UnitReport;

constexpr int kPort = 3;

const server::Client kWindow{101, "zorvane[4242]", "control"};
const server::Client kStationProgram{7, "127.0.0.1:50007", "rigctl"};

control::Request Ask(RequestKind kind, bool confirmed = false)
{
    control::Request request;
    request.kind = kind;
    request.id = 9;
    request.confirmed = confirmed;
    return request;
}

class SequencerControlTest : public ::testing::Test {
protected:
    static server::SequencerSettings Quiet()
    {
        server::SequencerSettings settings;
        settings.poll = 0ms;
        settings.txTimeout = 0ms;
        settings.fixedPort = true;
        settings.lead = 30ms;
        settings.tail = 30ms;
        return settings;
    }

    void SetUp() override { ASSERT_TRUE(ports.Error().empty()) << ports.Error(); }

    void TearDown() override
    {
        control.reset();
        ptt.reset();
        upstream.reset();
        worker.reset();
        unit.reset();
    }

    void StartUnit(sim::Behaviour behaviour = {})
    {
        unit = std::make_unique<sim::SimulatedUnit>(ports.Ports(), kPort, behaviour);
        ASSERT_TRUE(unit->Start()) << unit->Error();
    }

    void Connect(const std::string& port)
    {
        upstream = std::make_unique<server::UpstreamRig>(io, "127.0.0.1", port, server::UpstreamTiming{250ms, 1s});
        upstream->Start();
        ASSERT_TRUE(RunUntil([this] { return upstream->Connected(); }));
    }

    // keysTransceiver false: the sequencer is given no transceiver to key
    // (zorvaned's --rig-ptt NONE), the control still sees the link.
    void Make(server::SequencerSettings settings = Quiet(), std::optional<int> port = kPort,
              bool keysTransceiver = true)
    {
        worker = std::make_unique<server::UnitWorker>(port, [this](std::function<void()> f) {
            asio::post(io, std::move(f));
        });
        ptt = std::make_unique<server::PttSequencer>(io, *worker, keysTransceiver ? upstream.get() : nullptr, settings);
        control = std::make_unique<server::SequencerControl>(io, *ptt, upstream.get());
        watch = control->Watch([this](const control::Event& event) { events.push_back(event); });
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

    void RunFor(std::chrono::milliseconds time)
    {
        bool over = false;
        asio::steady_timer timer(io, time);
        timer.async_wait([&over](const boost::system::error_code&) { over = true; });
        ASSERT_TRUE(RunUntil([&over] { return over; }, time + 10s));
    }

    control::Answer Command(RequestKind kind, bool confirmed = false, const server::Client& client = kWindow)
    {
        std::optional<control::Answer> answer;
        control->Command(Ask(kind, confirmed), client, [&answer](control::Answer a) { answer = std::move(a); });
        EXPECT_TRUE(RunUntil([&answer] { return answer.has_value(); }));
        return answer.value_or(control::Answer{});
    }

    int SetPtt(int value, const server::Client& client = kStationProgram)
    {
        std::optional<int> rprt;
        ptt->SetPtt(value, client, [&rprt](server::rigctl::Answer a) { rprt = a.rprt; });
        EXPECT_TRUE(RunUntil([&rprt] { return rprt.has_value(); }));
        return rprt.value_or(1);
    }

    // The last state event, once one satisfies `want`.
    std::optional<control::Station> WaitForState(const std::function<bool(const control::Station&)>& want)
    {
        std::optional<control::Station> seen;
        RunUntil([&] {
            for (const control::Event& event : events)
                if (event.kind == control::EventKind::State && want(event.station))
                    seen = event.station;
            return seen.has_value();
        });
        return seen;
    }

    std::size_t Count(control::EventKind kind) const
    {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [kind](const control::Event& e) { return e.kind == kind; }));
    }

    sim::ScopedPortsDirectory ports;
    std::unique_ptr<sim::SimulatedUnit> unit;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    servertest::LogCapture log;
    std::unique_ptr<server::UpstreamRig> upstream;
    std::unique_ptr<server::UnitWorker> worker;
    std::unique_ptr<server::PttSequencer> ptt;
    std::unique_ptr<server::SequencerControl> control;
    std::shared_ptr<void> watch;
    std::vector<control::Event> events;
};

struct CommandCase {
    const char* name;
    RequestKind kind;
    char stateBefore;
    char stateAfter;
    UnitReport reported;
};

class ControlCommandTest : public SequencerControlTest, public ::testing::WithParamInterface<CommandCase> {};

// Each command runs one cycle with the unit and answers with it: the
// reply's bytes and how many came, as the direct way reads them.
TEST_P(ControlCommandTest, AnswersWithTheUnitsCycle)
{
    const CommandCase& c = GetParam();
    StartUnit();
    unit->SetState(static_cast<std::uint8_t>(c.stateBefore));
    Make();
    const control::Answer answer = Command(c.kind);
    EXPECT_EQ(answer.outcome, Outcome::Done) << answer.reason;
    EXPECT_EQ(answer.id, 9);
    EXPECT_EQ(answer.unit, c.reported);
    EXPECT_EQ(answer.port, kPort);
    EXPECT_EQ(answer.read, 4);
    ASSERT_EQ(answer.reply.size(), 4U);
    EXPECT_EQ(answer.reply[2], c.stateAfter);
    EXPECT_TRUE(answer.messages.empty());
    EXPECT_EQ(unit->State(), c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ControlCommandTest,
    ::testing::Values(CommandCase{"Key", RequestKind::Key, 'R', 'T', UnitReport::Tx},
                      CommandCase{"Unkey", RequestKind::Unkey, 'T', 'R', UnitReport::Rx},
                      CommandCase{"StateInRx", RequestKind::State, 'R', 'R', UnitReport::Rx},
                      CommandCase{"StateInTx", RequestKind::State, 'T', 'T', UnitReport::Tx}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// A unit that does not answer: the answer carries the link's own message
// with its read count, as the direct way shows it.
TEST_F(SequencerControlTest, ASilentUnitsAnswerCarriesTheLinksMessage)
{
    sim::Behaviour silent;
    silent.silent = true;
    StartUnit(silent);
    Make();
    const control::Answer answer = Command(RequestKind::State);
    EXPECT_EQ(answer.outcome, Outcome::NoReply);
    EXPECT_EQ(answer.read, 0);
    EXPECT_EQ(answer.messages, std::vector<std::string>{"Read length failed: RC=1 Bytes read=0"});
}

TEST_F(SequencerControlTest, AShortReplyIsDoneWithItsReadCount)
{
    sim::Behaviour oneByte;
    oneByte.replyBytes = 1;
    StartUnit(oneByte);
    Make();
    const control::Answer answer = Command(RequestKind::State);
    EXPECT_EQ(answer.outcome, Outcome::Done);
    EXPECT_EQ(answer.read, 1);
    // As the direct way's frame: what did not come reads as zero.
    EXPECT_EQ(answer.reply, (std::vector<int>{0xFA, 0, 0, 0}));
    EXPECT_EQ(answer.unit, UnitReport::Neither);
}

// The server's port with nothing behind it is the direct way's "Setup
// failed"; no port known at all is no unit.
TEST_F(SequencerControlTest, APortWithoutItsDeviceIsSetupFailedAndNoPortIsNoUnit)
{
    StartUnit();
    unit->Stop();
    Make();
    EXPECT_EQ(Command(RequestKind::State).outcome, Outcome::SetupFailed);
    control.reset();
    ptt.reset();
    worker.reset();
    server::SequencerSettings scanning = Quiet();
    scanning.fixedPort = false;
    Make(scanning, std::nullopt);
    const control::Answer key = Command(RequestKind::Key);
    EXPECT_EQ(key.outcome, Outcome::NoUnit) << key.reason;
    EXPECT_FALSE(key.port.has_value());
}

// A key from the window never reaches the transceiver; its unkey still
// sends T 0 first, so a transceiver that a station program keyed stops
// before the unit's relays switch.
TEST_F(SequencerControlTest, AControlKeySwitchesTheUnitOnlyAndItsUnkeyKeepsTheOrder)
{
    servertest::RigctldProcess rigctld("0");
    ASSERT_EQ(rigctld.Start(), "");
    servertest::RecordingProxy proxy(rigctld.Port());
    StartUnit();
    Connect(proxy.Port());
    Make();
    ASSERT_TRUE(RunUntil([this] { return ptt->Step() == server::KeySequence::Step::Idle; }));

    EXPECT_EQ(Command(RequestKind::Key).outcome, Outcome::Done);
    EXPECT_EQ(unit->State(), 'T');
    for (const servertest::RecordingProxy::Line& line : proxy.Lines())
        EXPECT_FALSE(line.toTarget && line.text.rfind("T 1", 0) == 0) << "the control key keyed the transceiver";
    EXPECT_TRUE(log.Contains("zorvane[4242] control asked TX (the unit only): unit reported TX")) << log.All();

    // WSJT-X keys over it, then the operator clicks RX in the window.
    ASSERT_EQ(SetPtt(1), 0);
    const std::size_t before = proxy.Lines().size();
    const control::Answer rx = Command(RequestKind::Unkey);
    EXPECT_EQ(rx.outcome, Outcome::Done) << rx.reason;
    EXPECT_EQ(unit->State(), 'R');
    const std::vector<servertest::RecordingProxy::Line> wire = proxy.Lines();
    bool unkeyed = false;
    for (std::size_t i = before; i < wire.size(); ++i)
        unkeyed = unkeyed || (wire[i].toTarget && wire[i].text == "T 0");
    EXPECT_TRUE(unkeyed) << "the unit went to RX without the transceiver's T 0";
    EXPECT_FALSE(ptt->TransceiverMayBeKeyed());
}

// A control key over a transceiver that a station program keyed leaves
// the key with the program: its abrupt end still unkeys everything.
TEST_F(SequencerControlTest, AControlKeyOverAKeyedTransceiverLeavesTheKeyWithTheProgram)
{
    servertest::RigctldProcess rigctld("0");
    ASSERT_EQ(rigctld.Start(), "");
    StartUnit();
    Connect(rigctld.Port());
    Make();
    ASSERT_TRUE(RunUntil([this] { return ptt->Step() == server::KeySequence::Step::Idle; }));
    ASSERT_EQ(SetPtt(1), 0);
    EXPECT_EQ(Command(RequestKind::Key).outcome, Outcome::Done);
    EXPECT_TRUE(ptt->HoldsKey(kStationProgram.id));
    EXPECT_FALSE(ptt->HoldsKey(kWindow.id));
    control->ClientGone(kStationProgram, false);
    ASSERT_TRUE(RunUntil([this] { return unit->State() == 'R'; })) << log.All();
    EXPECT_FALSE(ptt->TransceiverMayBeKeyed());
}

TEST_F(SequencerControlTest, AControlKeyerThatGoesAwayIsUnkeyedAndAGoodbyeLeavesTheKey)
{
    StartUnit();
    Make();
    ASSERT_EQ(Command(RequestKind::Key).outcome, Outcome::Done);
    control->ClientGone(kWindow, true);
    RunFor(300ms);
    EXPECT_EQ(unit->State(), 'T');

    const server::Client other{102, "zorvane-ctl[77]", "control"};
    ASSERT_EQ(Command(RequestKind::Key, false, other).outcome, Outcome::Done);
    control->ClientGone(other, false);
    ASSERT_TRUE(RunUntil([this] { return unit->State() == 'R'; }));
    ASSERT_TRUE(RunUntil([this] { return Count(control::EventKind::FailSafe) > 0; }));
    const auto failSafe = std::find_if(events.begin(), events.end(),
                                       [](const control::Event& e) { return e.kind == control::EventKind::FailSafe; });
    EXPECT_NE(failSafe->reason.find("zorvane-ctl[77] control went away without its goodbye while keyed"),
              std::string::npos)
        << failSafe->reason;
    EXPECT_EQ(failSafe->outcome, "unit reported RX");
}

// The way out when the transceiver never confirms T 0: an unkey keeps the
// unit in TX; a forced RX without the operator's word is refused; with it
// the unit goes to RX, and the log says so as an error.
TEST_F(SequencerControlTest, AForcedRxNeedsTheOperatorsWordAndThenSwitchesAtOnce)
{
    int unkeys = 0;
    servertest::FakeUpstream fake(io, servertest::ObligingTransceiver([&unkeys](int, const std::string& line) {
        using Steps = std::optional<std::vector<servertest::FakeUpstream::Step>>;
        // The start's T 0 is confirmed; none after it.
        if (line == "T 0" && ++unkeys > 1)
            return Steps{std::vector<servertest::FakeUpstream::Step>{}};
        return Steps{};
    }));
    StartUnit();
    Connect(fake.Port());
    server::SequencerSettings settings = Quiet();
    settings.upstreamDeadline = 300ms;
    settings.retryFirst = 30s;
    settings.retryMost = 30s;
    Make(settings);
    ASSERT_TRUE(RunUntil([this] { return ptt->Step() == server::KeySequence::Step::Idle; }));
    ASSERT_EQ(SetPtt(1), 0);

    const control::Answer kept = Command(RequestKind::Unkey);
    EXPECT_EQ(kept.outcome, Outcome::KeptInTx) << kept.reason;
    EXPECT_EQ(unit->State(), 'T');
    const auto unknown = WaitForState([](const control::Station& s) {
        return s.transceiver && s.transceiver->ptt == "unknown" && s.unit == UnitReport::Tx;
    });
    EXPECT_TRUE(unknown.has_value());

    const control::Answer refused = Command(RequestKind::ForceRx, false);
    EXPECT_EQ(refused.outcome, Outcome::Refused);
    EXPECT_EQ(unit->State(), 'T');

    const control::Answer forced = Command(RequestKind::ForceRx, true);
    EXPECT_EQ(forced.outcome, Outcome::Done) << forced.reason;
    EXPECT_EQ(forced.unit, UnitReport::Rx);
    EXPECT_EQ(unit->State(), 'R');
    EXPECT_FALSE(ptt->TransceiverMayBeKeyed());
    EXPECT_TRUE(log.Contains("PTT zorvane[4242] control forced RX on the operator's word")) << log.All();
}

// An unkey that leaves the transceiver possibly transmitting keeps the
// unit in TX, and its client hears that, not that it was superseded or
// merely failed.
struct KeptCase {
    const char* name;
    const char* unkeyAnswer; // to every T 0 after the start's; null: none
    bool keyedAtTheRadio;    // t answers 1 throughout
};

class KeptInTxTest : public SequencerControlTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptInTxTest, AnUnkeyTheTransceiverDoesNotConfirmIsKeptInTx)
{
    const KeptCase& c = GetParam();
    int unkeys = 0;
    servertest::FakeUpstream fake(io, servertest::ObligingTransceiver([&unkeys, &c](int, const std::string& line) {
        using Step = servertest::FakeUpstream::Step;
        using Steps = std::optional<std::vector<Step>>;
        if (line == "t" && c.keyedAtTheRadio)
            return Steps{std::vector<Step>{{0ms, "1\n"}}};
        if (line == "T 0" && ++unkeys > 1 && !c.keyedAtTheRadio)
            return c.unkeyAnswer ? Steps{std::vector<Step>{{0ms, c.unkeyAnswer}}} : Steps{std::vector<Step>{}};
        return Steps{};
    }));
    StartUnit();
    Connect(fake.Port());
    server::SequencerSettings settings = Quiet();
    settings.upstreamDeadline = 300ms;
    settings.retryFirst = 30s;
    settings.retryMost = 30s;
    if (c.keyedAtTheRadio)
        settings.poll = 50ms;
    Make(settings);
    if (c.keyedAtTheRadio) {
        ASSERT_TRUE(RunUntil([this] {
            return unit->State() == 'T' && ptt->Step() == server::KeySequence::Step::Keyed;
        })) << log.All();
    } else {
        ASSERT_TRUE(RunUntil([this] { return ptt->Step() == server::KeySequence::Step::Idle; }));
        ASSERT_EQ(SetPtt(1), 0);
    }
    const control::Answer kept = Command(RequestKind::Unkey);
    EXPECT_EQ(kept.outcome, Outcome::KeptInTx) << kept.reason;
    EXPECT_EQ(kept.unit, UnitReport::Tx);
    EXPECT_EQ(unit->State(), 'T');
    EXPECT_TRUE(ptt->TransceiverMayBeKeyed());
}

INSTANTIATE_TEST_SUITE_P(
    Transceivers, KeptInTxTest,
    ::testing::Values(KeptCase{"RefusesTZero", "RPRT -9\n", false}, KeptCase{"FailsTZero", "RPRT -6\n", false},
                      KeptCase{"NeverAnswersTZero", nullptr, false},
                      KeptCase{"StillTransmitsAtTheRadio", nullptr, true}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// A command replaced while it waited hears so; the one that replaced it
// runs.
TEST_F(SequencerControlTest, ACommandReplacedBeforeItStartsIsSuperseded)
{
    sim::Behaviour slow;
    slow.delay = 200ms;
    StartUnit(slow);
    Make();
    std::vector<control::Answer> answers;
    for (const RequestKind kind : {RequestKind::Key, RequestKind::Unkey, RequestKind::Key})
        control->Command(Ask(kind), kWindow, [&answers](control::Answer a) { answers.push_back(std::move(a)); });
    ASSERT_TRUE(RunUntil([&answers] { return answers.size() == 3; }));
    // The unkey waited behind the first key and was replaced by the second.
    const auto unkey = std::find_if(answers.begin(), answers.end(),
                                    [](const control::Answer& a) { return a.request == RequestKind::Unkey; });
    ASSERT_NE(unkey, answers.end());
    EXPECT_EQ(unkey->outcome, Outcome::Superseded);
    EXPECT_EQ(answers.back().request, RequestKind::Key);
    EXPECT_EQ(answers.back().outcome, Outcome::Done);
    EXPECT_EQ(unit->State(), 'T');
}

// The watch follows a station program's key: who keyed, the transceiver's
// PTT, and the way back; the running times alone make no event.
TEST_F(SequencerControlTest, TheWatchFollowsAStationProgramsKeyAndUnkey)
{
    servertest::RigctldProcess rigctld("0");
    ASSERT_EQ(rigctld.Start(), "");
    StartUnit();
    Connect(rigctld.Port());
    server::SequencerSettings settings = Quiet();
    settings.txTimeout = 60s;
    Make(settings);
    ASSERT_TRUE(RunUntil([this] { return ptt->Step() == server::KeySequence::Step::Idle; }));
    ASSERT_EQ(SetPtt(1), 0);
    const auto keyed = WaitForState([](const control::Station& s) { return s.unit == UnitReport::Tx && s.keyed; });
    ASSERT_TRUE(keyed.has_value());
    EXPECT_EQ(keyed->keyed->by, "127.0.0.1:50007");
    EXPECT_EQ(keyed->keyed->protocol, "rigctl");
    ASSERT_TRUE(keyed->transceiver.has_value());
    EXPECT_EQ(keyed->transceiver->ptt, "TX");
    EXPECT_TRUE(keyed->transceiver->link);
    ASSERT_TRUE(keyed->txTimeout.has_value());
    EXPECT_GT(keyed->txTimeout->inMs, 0);
    EXPECT_LE(keyed->txTimeout->inMs, 60000);

    // Nothing changes while it stays keyed: no event, though time passes.
    const std::size_t settled = events.size();
    RunFor(300ms);
    EXPECT_EQ(events.size(), settled);

    ASSERT_EQ(SetPtt(0), 0);
    const auto back = WaitForState([](const control::Station& s) {
        return s.unit == UnitReport::Rx && !s.keyed && s.transceiver && s.transceiver->ptt == "RX";
    });
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->txTimeout.has_value());
}

// A transceiver the server does not key: its link is reported, its PTT is
// not known, and a key switches the unit alone.
TEST_F(SequencerControlTest, ATransceiverNotKeyedByTheServerHasItsLinkAndAnUnknownPtt)
{
    servertest::RigctldProcess rigctld("0", servertest::RigctldProcess::Ptt::None);
    ASSERT_EQ(rigctld.Start(), "");
    StartUnit();
    Connect(rigctld.Port());
    Make(Quiet(), kPort, false);
    ASSERT_EQ(SetPtt(1), 0);
    const auto keyed = WaitForState([](const control::Station& s) { return s.unit == UnitReport::Tx && s.keyed; });
    ASSERT_TRUE(keyed.has_value());
    ASSERT_TRUE(keyed->transceiver.has_value());
    EXPECT_TRUE(keyed->transceiver->link);
    EXPECT_EQ(keyed->transceiver->ptt, "unknown");
    ASSERT_EQ(SetPtt(0), 0);
    EXPECT_TRUE(WaitForState([](const control::Station& s) { return s.unit == UnitReport::Rx && !s.keyed; }));
}

// While nothing changes, the polls make no event: not in TX either, where
// the TX time-out's deadline is reported and the polls come fast.
struct QuietCase {
    const char* name;
    bool keyed;
    std::chrono::milliseconds txTimeout;
};

class QuietWatchTest : public SequencerControlTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietWatchTest, PollsThatSeeNoChangeMakeNoEvent)
{
    const QuietCase& c = GetParam();
    StartUnit();
    server::SequencerSettings settings = Quiet();
    settings.poll = 20ms;
    settings.txPoll = 20ms;
    settings.txTimeout = c.txTimeout;
    Make(settings);
    if (c.keyed) {
        ASSERT_EQ(Command(RequestKind::Key).outcome, Outcome::Done);
    }
    const bool timed = c.keyed && c.txTimeout.count() > 0;
    const auto settled = WaitForState([&c, timed](const control::Station& s) {
        return s.unit == (c.keyed ? UnitReport::Tx : UnitReport::Rx) && s.txTimeout.has_value() == timed;
    });
    ASSERT_TRUE(settled.has_value());
    const std::uint64_t polls = ptt->Polls();
    ASSERT_TRUE(RunUntil([&] { return ptt->Polls() >= polls + 3; }));
    const std::size_t before = events.size();
    ASSERT_TRUE(RunUntil([&] { return ptt->Polls() >= polls + 40; })) << log.All();
    std::string extra;
    for (std::size_t i = before; i < events.size(); ++i)
        extra += control::EventLine(events[i]) + "\n";
    EXPECT_EQ(events.size(), before) << extra;
}

INSTANTIATE_TEST_SUITE_P(
    States, QuietWatchTest,
    ::testing::Values(QuietCase{"Rx", false, 60s}, QuietCase{"TxWithTheTimeOut", true, 60s},
                      QuietCase{"TxWithoutTheTimeOut", true, 0ms}),
    [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

TEST_F(SequencerControlTest, AnUnpluggedUnitIsLostAndFoundAgain)
{
    StartUnit();
    server::SequencerSettings settings = Quiet();
    settings.poll = 50ms;
    Make(settings);
    ASSERT_TRUE(WaitForState([](const control::Station& s) { return s.unit == UnitReport::Rx; }));
    ASSERT_TRUE(RunUntil([this] { return Count(control::EventKind::Found) == 1; }));
    unit->Stop();
    ASSERT_TRUE(RunUntil([this] { return Count(control::EventKind::Lost) == 1; })) << log.All();
    EXPECT_TRUE(WaitForState([](const control::Station& s) { return s.unit == UnitReport::Unknown; }));
    const auto lost = std::find_if(events.begin(), events.end(),
                                   [](const control::Event& e) { return e.kind == control::EventKind::Lost; });
    EXPECT_EQ(lost->port, kPort);
    StartUnit();
    ASSERT_TRUE(RunUntil([this] { return Count(control::EventKind::Found) == 2; })) << log.All();
}

TEST_F(SequencerControlTest, AWatcherThatLeavesHearsNoMore)
{
    StartUnit();
    Make();
    std::vector<control::Event> mine;
    std::shared_ptr<void> token = control->Watch([&mine](const control::Event& e) { mine.push_back(e); });
    EXPECT_TRUE(token) << "a holder cannot tell the token from none";
    EXPECT_EQ(control->Watchers(), 2U);
    ASSERT_EQ(Command(RequestKind::Key).outcome, Outcome::Done);
    ASSERT_TRUE(RunUntil([&mine] { return !mine.empty(); }));
    token.reset();
    EXPECT_EQ(control->Watchers(), 1U);
    const std::size_t heard = mine.size();
    ASSERT_EQ(Command(RequestKind::Unkey).outcome, Outcome::Done);
    ASSERT_TRUE(WaitForState([](const control::Station& s) { return s.unit == UnitReport::Rx; }));
    EXPECT_EQ(mine.size(), heard);
}

// At the start the transceiver's T 0 is not yet confirmed: a key of the
// unit alone waits for it too, so the sequence keeps one account of the
// transceiver.
TEST_F(SequencerControlTest, AControlKeyAtTheStartWaitsForTheTransceiversTZero)
{
    int unkeys = 0;
    servertest::FakeUpstream fake(io, servertest::ObligingTransceiver([&unkeys](int, const std::string& line) {
        using Steps = std::optional<std::vector<servertest::FakeUpstream::Step>>;
        // The start's T 0 fails (a time-out of the transceiver's own); the
        // next is confirmed.
        if (line == "T 0" && ++unkeys == 1)
            return Steps{{{0ms, "RPRT -5\n"}}};
        return Steps{};
    }));
    StartUnit();
    Connect(fake.Port());
    server::SequencerSettings settings = Quiet();
    settings.retryFirst = 30s; // only the key can send T 0 again in time
    settings.retryMost = 30s;
    Make(settings);
    ASSERT_TRUE(RunUntil([this] { return log.Contains("did not confirm T 0 at the start"); })) << log.All();
    ASSERT_EQ(ptt->Step(), server::KeySequence::Step::Starting);
    const control::Answer key = Command(RequestKind::Key);
    EXPECT_EQ(key.outcome, Outcome::Done) << key.reason;
    EXPECT_EQ(unit->State(), 'T');
    const std::vector<std::string> lines = log.Lines();
    const auto confirmed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("confirmed T 0: unkeyed at the start") != std::string::npos;
    });
    const auto keyed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("asked TX (the unit only): unit reported TX") != std::string::npos;
    });
    ASSERT_NE(keyed, lines.end()) << log.All();
    ASSERT_NE(confirmed, lines.end()) << log.All();
    EXPECT_LT(confirmed - lines.begin(), keyed - lines.begin()) << log.All();
    for (const servertest::FakeUpstream::Heard& heard : fake.Requests())
        EXPECT_NE(heard.line.rfind("T 1", 0), 0U) << "the control key keyed the transceiver";
}

// A forced RX while the link is up sends T 0 all the same, before the
// unit's RX: the operator's word may be wrong, and a transceiver that
// answers stops first.
TEST_F(SequencerControlTest, AForcedRxStillSendsTZeroFirstWhenTheLinkIsUp)
{
    servertest::RigctldProcess rigctld("0");
    ASSERT_EQ(rigctld.Start(), "");
    servertest::RecordingProxy proxy(rigctld.Port());
    StartUnit();
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> frames;
    std::mutex framesMutex;
    unit->SetTrace([&](const std::string& line) {
        std::lock_guard lock(framesMutex);
        frames.emplace_back(std::chrono::steady_clock::now(), line);
    });
    Connect(proxy.Port());
    Make();
    ASSERT_TRUE(RunUntil([this] { return ptt->Step() == server::KeySequence::Step::Idle; }));
    ASSERT_EQ(SetPtt(1), 0);
    const std::size_t before = proxy.Lines().size();
    const control::Answer forced = Command(RequestKind::ForceRx, true);
    EXPECT_EQ(forced.outcome, Outcome::Done) << forced.reason;
    EXPECT_EQ(unit->State(), 'R');
    const std::vector<servertest::RecordingProxy::Line> wire = proxy.Lines();
    std::optional<std::chrono::steady_clock::time_point> unkeyed;
    for (std::size_t i = before; i < wire.size() && !unkeyed; ++i)
        if (wire[i].toTarget && wire[i].text == "T 0")
            unkeyed = wire[i].at;
    ASSERT_TRUE(unkeyed.has_value()) << "no T 0 before the forced RX";
    std::lock_guard lock(framesMutex);
    const auto rx = std::find_if(frames.rbegin(), frames.rend(),
                                 [](const auto& frame) { return frame.second.rfind("frame FA 52", 0) == 0; });
    ASSERT_NE(rx, frames.rend());
    EXPECT_LT(*unkeyed, rx->first);
    unit->SetTrace(nullptr);
}

// A key that the stop undoes is not answered as done.
TEST_F(SequencerControlTest, AControlKeyThatTheStopUndoesIsAnsweredStopping)
{
    sim::Behaviour slow;
    slow.delay = 300ms;
    StartUnit(slow);
    server::SequencerSettings settings = Quiet();
    settings.answerWithin = 100ms;
    Make(settings);
    std::optional<control::Answer> key;
    control->Command(Ask(RequestKind::Key), kWindow, [&key](control::Answer a) { key = std::move(a); });
    ASSERT_TRUE(RunUntil([this] { return !worker->Idle(); }));
    bool stopped = false;
    ptt->Shutdown([&stopped] { stopped = true; });
    ASSERT_TRUE(RunUntil([&] { return stopped && key.has_value(); }));
    EXPECT_EQ(key->outcome, Outcome::Stopping) << key->reason;
    EXPECT_EQ(unit->State(), 'R');
}

// The frequency a station program reads through the server is the one
// the watch reports, in each of rigctld's forms of the answer.
TEST_F(SequencerControlTest, TheTransceiversFrequencyIsTheOneItLastAnswered)
{
    servertest::RigctldProcess rigctld("0");
    ASSERT_EQ(rigctld.Start(), "");
    StartUnit();
    Connect(rigctld.Port());
    Make();
    server::VirtualRig rig;
    server::StationRouter router(io, *ptt, rig, upstream.get());
    router.OnFrequency([this](std::int64_t hertz) { control->NoteFrequency(hertz); });
    for (const auto& [line, hertz] : std::vector<std::pair<std::string, std::int64_t>>{
             {"F 14074000", 0}, {"f", 14074000}, {"F 7074000", 0}, {"+f", 7074000}, {"F 3573000", 0},
             {";\\get_freq", 3573000}, {"F 10136000", 0}, {"|f", 10136000}, {"F 1840000", 0},
             {",\\get_freq", 1840000}, {"F 3573000", 0}, {"+\\get_freq", 3573000}}) {
        bool answered = false;
        router.Handle(server::rigctl::ParseRequest(line), kStationProgram,
                      [&answered](server::rigctl::Answer) { answered = true; });
        ASSERT_TRUE(RunUntil([&answered] { return answered; })) << line;
        if (hertz == 0)
            continue;
        const auto seen = WaitForState([hertz = hertz](const control::Station& s) {
            return s.transceiver && s.transceiver->frequency == hertz;
        });
        EXPECT_TRUE(seen.has_value()) << line;
    }
}

} // namespace
