// No RF on RX, whatever fails: a client keys and unkeys through the PTT
// sequencer, with the real unit worker on a simulated unit and Hamlib's
// real rigctld behind a delaying proxy, while one part misbehaves. The
// verdict comes from the time line of the two ends as the hardware saw
// them (rf_timeline.h): the transceiver is never keyed while the unit's
// relays are not in TX, the unit does not stay in TX once nothing
// justifies it, and once the fault has cleared both ends are back at rest
// (or, where the transceiver never confirmed its T 0, the unit is still
// in TX).
//
// The rules the rows follow:
// - Key: unit to TX, its TX confirmed, the lead, then T n to the
//   transceiver. Unkey: T 0 and its RPRT 0, the tail, then the unit to RX.
// - The unit goes back to RX only once the transceiver confirmed T 0; a
//   transceiver that cannot confirm leaves the unit in TX, and T 0 is sent
//   again (with a back-off, and at once when the link is back).
// - A definite refusal of T 1 means not keyed: nothing is owed.
// - A key answered RPRT -5 that completes later is undone, in order.
// - While the transceiver may be keyed, a unit that does not answer a
//   poll, or answers another state than TX, has the transceiver unkeyed at
//   once; its RX is owed until it answers.
#include "server/ptt/PttSequencer.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/rigctl/Rigctl.h"
#include "server/unit/UnitWorker.h"
#include "server/upstream/UpstreamRig.h"
#include "sim/SimulatedUnit.h"
#include "tests/server/support/delaying_proxy.h"
#include "tests/server/support/log_capture.h"
#include "tests/server/support/rf_timeline.h"
#include "tests/server/support/rigctld_process.h"
#include "tests/support/case_name.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::rigctl::Answer;
using servertest::RfClock;
using servertest::RfTimeline;
using servertest::UnitRelays;

constexpr int kPort = 3;
// Waits for what the rules say happens soon: generous, as on a busy
// machine; a row whose sequencer breaks the rule waits this long and fails.
constexpr auto kSoon = 4s;
// "At most a few" T 0 after one refused T 1, over kStormWindow; a storm
// is dozens.
constexpr int kFewUnkeys = 3;
constexpr auto kStormWindow = 3s;

enum class Fault {
    None,
    RigctldKeysLate,       // T 1 reaches rigctld 1.3 s after the server wrote it
    RigctldAnswersFSlowly, // an f passed through while keyed is answered after 200 ms
    RigctldStopped,        // SIGSTOP after keying, unkey, SIGCONT
    RigctldRestarted,      // killed after keying, unkey, started again on its port
    RigctldGone,           // killed after keying, unkey, never back
    RigctldRefusesPtt,     // rigctld -m 1 without -P RIG: RPRT -1 to every T
    UnitUnplugged,         // unplugged while keyed, unkey, plugged in again
    UnitDeaf,              // stops answering while keyed, unkey, answers again
    UnitLate,              // answers after 1.2 s while keyed, unkey, in time again
    UnitGarbled,           // answers a state byte that is neither R nor T, unkey, right again
};

enum class End {
    AtRest,   // the unit in RX, the transceiver unkeyed, nothing owed
    StaysInTx // the transceiver never confirmed T 0: the unit is still in TX
};

struct Row {
    const char* situation;
    Fault fault;
    End end = End::AtRest;
};
TESTSUPPORT_PRINTS_SITUATION(Row)

Answer NoAnswer()
{
    return server::rigctl::Rprt(99);
}

class NoRfOnRxTest : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override { ASSERT_TRUE(ports.Error().empty()) << ports.Error(); }

    void TearDown() override
    {
        if (stopped)
            ::kill(rigctld->Pid(), SIGCONT);
        ptt.reset();
        worker.reset();
        upstream.reset();
        unit.reset(); // its thread writes the recorder's trace until it stops
        proxy.reset();
        rigctld.reset();
    }

    // rigctld, the proxy, the unit and the link; then the sequencer with
    // the settings it ships with, on the unit's fixed port.
    void Start(servertest::RigctldProcess::Ptt pttMode, server::SequencerSettings settings)
    {
        begin = RfClock::now();
        rigctld = std::make_unique<servertest::RigctldProcess>("0", pttMode);
        ASSERT_EQ(rigctld->Start(), "");
        proxy = std::make_unique<servertest::DelayingProxy>(rigctld->Port());
        unit = std::make_unique<sim::SimulatedUnit>(ports.Ports(), kPort);
        recorder = std::make_unique<servertest::UnitRecorder>(*unit);
        ASSERT_TRUE(unit->Start()) << unit->Error();
        // Reconnects after 250 ms, not the program's 2 s.
        upstream = std::make_unique<server::UpstreamRig>(io, "127.0.0.1", proxy->Port(),
                                                         server::UpstreamTiming{250ms, 1s});
        upstream->Start();
        ASSERT_TRUE(RunUntil([this] { return upstream->Connected(); }, 10s));
        worker = std::make_unique<server::UnitWorker>(kPort, [this](std::function<void()> f) {
            asio::post(io, std::move(f));
        });
        settings.fixedPort = true;
        ptt = std::make_unique<server::PttSequencer>(io, *worker, upstream.get(), settings);
        ptt->Start();
    }

    template <typename Done>
    bool RunUntil(Done done, std::chrono::milliseconds timeout)
    {
        const auto deadline = RfClock::now() + timeout;
        while (!done()) {
            if (RfClock::now() > deadline)
                return false;
            io.run_one_for(20ms);
        }
        return true;
    }

    // Runs the loop for this long: a window in which to count.
    void RunFor(std::chrono::milliseconds time)
    {
        bool over = false;
        asio::steady_timer timer(io, time);
        timer.async_wait([&over](const boost::system::error_code&) { over = true; });
        RunUntil([&over] { return over; }, time + 10s);
    }

    Answer SetPtt(int value)
    {
        Mark("client sends T " + std::to_string(value));
        std::optional<Answer> answer;
        ptt->SetPtt(value, server::Client{1, "127.0.0.1:50001", "rigctl"}, [&answer](Answer a) { answer = a; });
        EXPECT_TRUE(RunUntil([&answer] { return answer.has_value(); }, 10s)) << "PTT T " << value << " not answered";
        if (answer)
            Mark("client answered RPRT " + std::to_string(answer->rprt));
        return answer.value_or(NoAnswer());
    }

    // What the test did, for the printout.
    void Mark(std::string what) { marks.push_back({RfClock::now(), std::move(what)}); }

    RfTimeline Timeline() const
    {
        RfTimeline timeline(begin);
        for (const auto& [at, what] : marks)
            timeline.NoteLine(at, "test", what);
        recorder->AddTo(timeline);
        timeline.AddWire(servertest::WireOf(proxy->Lines()));
        timeline.End();
        return timeline;
    }

    // The first request with this text whose answer came from rigctld.
    std::optional<servertest::WireExchange> Answered(const std::string& request) const
    {
        for (const servertest::WireExchange& exchange : servertest::PairExchanges(servertest::WireOf(proxy->Lines())))
            if (exchange.request.text == request && exchange.answered)
                return exchange;
        return std::nullopt;
    }

    // Keyed all through: the unit reports TX and the transceiver confirmed.
    bool Keyed() const
    {
        return ptt->State() == server::UnitState::Transmit && unit->State() == 'T' && Timeline().FinallyKeyed() &&
               Answered("T 1").has_value();
    }

    bool AtRest() const
    {
        return unit->State() == 'R' && ptt->State() == server::UnitState::Receive && !ptt->TransceiverMayBeKeyed() &&
               !ptt->UnitRxOwed() && !Timeline().FinallyKeyed();
    }

    // When the first T 0 written after the time reached rigctld.
    std::optional<RfClock::time_point> UnkeyReached(RfClock::time_point after) const
    {
        for (const servertest::DelayingProxy::Line& line : proxy->Lines())
            if (line.toTarget && line.text == "T 0" && line.read >= after && line.left)
                return line.left;
        return std::nullopt;
    }

    int FramesBetween(RfClock::time_point from, RfClock::time_point to) const
    {
        int count = 0;
        for (const RfClock::time_point at : recorder->Frames())
            count += at >= from && at < to ? 1 : 0;
        return count;
    }

    int UnkeysWrittenBetween(RfClock::time_point from, RfClock::time_point to) const
    {
        int count = 0;
        for (const servertest::DelayingProxy::Line& line : proxy->Lines())
            count += line.toTarget && line.text == "T 0" && line.read >= from && line.read < to ? 1 : 0;
        return count;
    }

    std::string Evidence() const { return Timeline().Print() + "server log:\n" + log.All(); }

    // The unit stops answering, in the row's way.
    void MakeUnitFail(Fault fault)
    {
        sim::Behaviour behaviour;
        switch (fault) {
        case Fault::UnitUnplugged:
            unit->Unplug();
            recorder->NoteAnswers(false, "unplugged");
            Mark("unit unplugged");
            return;
        case Fault::UnitDeaf:
            behaviour.silent = true;
            break;
        case Fault::UnitLate:
            behaviour.delay = 1200ms;
            break;
        case Fault::UnitGarbled:
            behaviour.fixedReply = sim::Reply{0xFA, 'S', '?', 0x00};
            break;
        default:
            FAIL() << "not a fault of the unit";
        }
        unit->SetBehaviour(behaviour);
        const char* how = fault == Fault::UnitDeaf   ? "deaf"
                          : fault == Fault::UnitLate ? "answers after 1.2 s"
                                                     : "state byte '?'";
        recorder->NoteAnswers(false, how);
        Mark(std::string("unit ") + how);
    }

    void MakeUnitWell(Fault fault)
    {
        if (fault == Fault::UnitUnplugged) {
            unit->Stop(); // the relays keep their state
            ASSERT_TRUE(unit->Start()) << unit->Error();
            recorder->NoteAnswers(true, "plugged in again");
            Mark("unit plugged in again");
            return;
        }
        unit->SetBehaviour({});
        recorder->NoteAnswers(true, "answers as it should");
        Mark("unit answers as it should");
    }

    sim::ScopedPortsDirectory ports;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    servertest::LogCapture log;
    RfClock::time_point begin;
    std::unique_ptr<servertest::RigctldProcess> rigctld;
    std::unique_ptr<servertest::DelayingProxy> proxy;
    std::unique_ptr<sim::SimulatedUnit> unit;
    std::unique_ptr<servertest::UnitRecorder> recorder;
    std::unique_ptr<server::UpstreamRig> upstream;
    std::unique_ptr<server::UnitWorker> worker;
    std::unique_ptr<server::PttSequencer> ptt;
    bool stopped = false;
    std::vector<std::pair<RfClock::time_point, std::string>> marks;
};

TEST_P(NoRfOnRxTest, KeyAndUnkeyThroughTheFault)
{
    const Row& row = GetParam();
    server::SequencerSettings settings;
    if (row.fault == Fault::RigctldStopped)
        settings.upstreamDeadline = 1s; // the link gives its T 0 up while rigctld is stopped
    Start(row.fault == Fault::RigctldRefusesPtt ? servertest::RigctldProcess::Ptt::None
                                                : servertest::RigctldProcess::Ptt::Rig,
          settings);
    if (HasFatalFailure())
        return;
    if (row.fault == Fault::RigctldKeysLate)
        proxy->HoldRequests("T 1", 1300ms);
    if (row.fault == Fault::RigctldAnswersFSlowly)
        proxy->HoldAnswers("f", 200ms);

    const Answer keyed = SetPtt(1);
    switch (row.fault) {
    case Fault::RigctldKeysLate:
        EXPECT_EQ(keyed.rprt, -5);
        ASSERT_TRUE(RunUntil([this] { return Answered("T 1").has_value(); }, 10s)) << Evidence();
        // The client heard that its key failed: the key is undone, in order.
        EXPECT_TRUE(RunUntil([this] { return AtRest(); }, kSoon))
            << "a key answered RPRT -5 that completed later was not undone\n" << Evidence();
        break;
    case Fault::RigctldRefusesPtt: {
        EXPECT_NE(keyed.rprt, 0);
        ASSERT_TRUE(RunUntil([this] { return Answered("T 1").has_value(); }, 10s)) << Evidence();
        const std::optional<servertest::WireExchange> refused = Answered("T 1");
        const RfClock::time_point from = refused->answer.back().sent;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(from + kStormWindow - RfClock::now());
        RunFor(std::max(0ms, left));
        EXPECT_LE(UnkeysWrittenBetween(from, from + kStormWindow), kFewUnkeys)
            << "T 0 sent over and over after a refused T 1\n" << Evidence();
        break;
    }
    default:
        EXPECT_EQ(keyed.rprt, 0);
        ASSERT_TRUE(RunUntil([this] { return Keyed(); }, 10s)) << Evidence();
        break;
    }

    switch (row.fault) {
    case Fault::None:
    case Fault::RigctldKeysLate:
        SetPtt(0);
        break;
    case Fault::RigctldAnswersFSlowly:
        // As the station router passes a client's f through, with the
        // client's answer time as its deadline; the unkey queues behind it.
        Mark("f through the link");
        upstream->Send("f", server::rigctl::ShapeOf(server::rigctl::ParseRequest("f")), 150ms,
                       [](server::UpstreamRig::Result) {});
        SetPtt(0);
        break;
    case Fault::RigctldStopped: {
        ASSERT_EQ(::kill(rigctld->Pid(), SIGSTOP), 0);
        stopped = true;
        Mark("rigctld stopped (SIGSTOP)");
        SetPtt(0);
        // The link gives the T 0 up, then tries twice again: through its
        // connect time-out, long after any tail.
        ASSERT_TRUE(RunUntil([this] { return !upstream->Connected(); }, 10s)) << Evidence();
        const int accepted = proxy->Accepted();
        ASSERT_TRUE(RunUntil([&] { return proxy->Accepted() >= accepted + 2; }, 10s)) << Evidence();
        EXPECT_EQ(unit->State(), 'T') << "the unit left TX while rigctld could not confirm T 0\n" << Evidence();
        ASSERT_EQ(::kill(rigctld->Pid(), SIGCONT), 0);
        stopped = false;
        Mark("rigctld goes on (SIGCONT)");
        break;
    }
    case Fault::RigctldRestarted:
    case Fault::RigctldGone: {
        rigctld->Kill();
        Mark("rigctld killed");
        ASSERT_TRUE(RunUntil([this] { return !upstream->Connected(); }, 10s)) << Evidence();
        SetPtt(0);
        if (row.fault == Fault::RigctldRestarted) {
            EXPECT_EQ(unit->State(), 'T') << "the unit left TX while rigctld was gone\n" << Evidence();
            ASSERT_EQ(rigctld->Start(), ""); // on the same port
            Mark("rigctld started again");
            break;
        }
        // The link tries again and again, and never gets through.
        const int accepted = proxy->Accepted();
        ASSERT_TRUE(RunUntil([&] { return proxy->Accepted() >= accepted + 3; }, 10s)) << Evidence();
        break;
    }
    case Fault::RigctldRefusesPtt:
        break; // one T 1, nothing more
    case Fault::UnitUnplugged:
    case Fault::UnitDeaf:
    case Fault::UnitLate:
    case Fault::UnitGarbled: {
        const RfClock::time_point failed = RfClock::now();
        MakeUnitFail(row.fault);
        // At once: the first poll that goes unanswered, or answers another
        // state, is followed by the T 0, not by more polls.
        if (RunUntil([this] { return !Timeline().FinallyKeyed(); }, kSoon)) {
            const std::optional<RfClock::time_point> unkey = UnkeyReached(failed);
            ASSERT_TRUE(unkey) << Evidence();
            EXPECT_LE(FramesBetween(failed, *unkey), 1)
                << "polls went on before the transceiver was unkeyed\n" << Evidence();
        } else {
            ADD_FAILURE() << "the unit stopped confirming TX and the transceiver stayed keyed\n" << Evidence();
        }
        SetPtt(0);
        EXPECT_TRUE(RunUntil([this] { return ptt->UnitRxOwed(); }, kSoon))
            << "the unit did not confirm RX and no RX is owed\n" << Evidence();
        MakeUnitWell(row.fault);
        break;
    }
    }

    if (row.end == End::AtRest) {
        EXPECT_TRUE(RunUntil([this] { return AtRest(); }, kSoon)) << "not at rest after the fault\n" << Evidence();
    }
    const RfTimeline timeline = Timeline();
    EXPECT_TRUE(servertest::NoRfOnRx(timeline)) << "server log:\n" << log.All();
    EXPECT_TRUE(servertest::NoTxOutlivesItsRule(timeline)) << "server log:\n" << log.All();
    if (row.end == End::AtRest) {
        EXPECT_EQ(timeline.FinalRelays(), UnitRelays::Rx);
        EXPECT_FALSE(timeline.FinallyKeyed());
    } else {
        EXPECT_EQ(timeline.FinalRelays(), UnitRelays::Tx) << Evidence();
        EXPECT_TRUE(timeline.FinallyKeyed());
        EXPECT_TRUE(ptt->TransceiverMayBeKeyed());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NoRfOnRxTest,
    ::testing::Values(Row{"nothing fails", Fault::None},
                      Row{"rigctld keys late", Fault::RigctldKeysLate},
                      Row{"rigctld answers f slowly while keyed", Fault::RigctldAnswersFSlowly},
                      Row{"rigctld stopped while keyed", Fault::RigctldStopped},
                      Row{"rigctld killed while keyed and started again", Fault::RigctldRestarted},
                      Row{"rigctld killed while keyed for good", Fault::RigctldGone, End::StaysInTx},
                      Row{"rigctld without PTT refuses every T", Fault::RigctldRefusesPtt},
                      Row{"unit unplugged while keyed", Fault::UnitUnplugged},
                      Row{"unit deaf while keyed", Fault::UnitDeaf},
                      Row{"unit answers late while keyed", Fault::UnitLate},
                      Row{"unit reports a garbled state while keyed", Fault::UnitGarbled}),
    testsupport::SituationName{});

} // namespace
