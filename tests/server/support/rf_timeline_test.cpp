// The time line of the PTT's two ends and its checks, on small time lines
// made by hand; then its two recorders on the real parts they follow.
#include "tests/server/support/rf_timeline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/unit/UnitExchange.h"
#include "sim/SimulatedUnit.h"
#include "tests/server/support/fake_upstream.h"
#include "tests/server/support/line_socket.h"
#include "tests/support/case_name.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

using namespace std::chrono_literals;
using servertest::RfClock;
using servertest::RfInterval;
using servertest::RfTimeline;
using servertest::UnitRelays;
using servertest::WireLine;

// One origin shared by the times At makes and those InMs turns back into numbers; its own value
// does not matter, since the checks on hand-made lines see only distances from it.
const RfClock::time_point kBegin = RfClock::now();

RfClock::time_point At(int ms)
{
    return kBegin + std::chrono::milliseconds(ms);
}

// A request the server wrote at `sent` that reached rigctld at
// `delivered` (-1: never), or an answer rigctld wrote at `sent` that
// reached the server at `delivered`.
struct Wire {
    // Pairs answers with their requests: an answer belongs to a request on the same number, so two
    // connections can have requests open side by side without mixing their answers.
    int connection;
    bool request;
    const char* text;
    int sent;
    // In ms from kBegin like `sent`; Make turns a negative number into an empty optional, which is
    // how the time line is told that the line did not arrive.
    int delivered;
};

// Keeps the two times apart, for a request that was held on its way: AskHeld("T 1", 20, 80) was
// asked at 20 but can key the transceiver from 80 at the earliest.
Wire AskHeld(const char* text, int sent, int delivered, int connection = 1)
{
    return {connection, true, text, sent, delivered};
}
Wire Ask(const char* text, int at, int connection = 1)
{
    return AskHeld(text, at, at, connection);
}
// The counterpart for answers: the rig has acted by `sent`, while the server knows of it from
// `delivered` on. RfOnRx goes by the first, TxOutlivingItsRule by the second.
Wire HearLate(const char* text, int sent, int delivered, int connection = 1)
{
    return {connection, false, text, sent, delivered};
}
Wire Hear(const char* text, int at, int connection = 1)
{
    return HearLate(text, at, at, connection);
}

// The cases fill this by position, so the order of the fields is part of every case: relays,
// answers, wire, end. An empty pair of braces in second place means that no change in the unit's
// answering is noted.
struct Made {
    // Before the first entry the relays are not known, which counts as not in TX: with 'T' first
    // noted at 30, a rig keyed at 20 gives the interval 20 to 30.
    std::vector<std::pair<int, char>> relays; // from then on
    std::vector<std::pair<int, bool>> answers;
    std::vector<Wire> wire;
    // Whatever is still open here is cut off here, which is why several expected intervals end at
    // 100 or at 1000.
    int end = 1000;
};

// Builds the time line in the order the checks need: the unit's changes and the wire go in first,
// and End closes it before anything is asked of it.
RfTimeline Make(const Made& made)
{
    RfTimeline timeline(kBegin);
    for (const auto& [at, state] : made.relays)
        timeline.NoteRelays(At(at), servertest::RelaysOf(static_cast<std::uint8_t>(state)), "made");
    for (const auto& [at, answers] : made.answers)
        timeline.NoteUnitAnswers(At(at), answers, "made");
    // The lines are collected and handed over in one call, in the order the case lists them, so
    // that requests and answers can be paired over the whole wire.
    std::vector<WireLine> wire;
    for (const Wire& line : made.wire)
        wire.push_back({line.connection, line.request, line.text, At(line.sent),
                        line.delivered < 0 ? std::nullopt : std::optional<RfClock::time_point>(At(line.delivered))});
    timeline.AddWire(wire);
    timeline.End(At(made.end));
    return timeline;
}

using Spans = std::vector<std::pair<int, int>>;

// The division drops fractions of a millisecond. Nothing is lost on hand-made lines, whose times
// are whole milliseconds from kBegin, so the results can be compared exactly.
Spans InMs(const std::vector<RfInterval>& intervals)
{
    Spans spans;
    for (const RfInterval& interval : intervals)
        spans.emplace_back(static_cast<int>((interval.from - kBegin) / 1ms),
                           static_cast<int>((interval.to - kBegin) / 1ms));
    return spans;
}

struct RfCase {
    const char* situation;
    Made made;
    // The expected intervals in ms, start and end; empty when the case must pass the check.
    Spans rfOnRx;
};
TESTSUPPORT_PRINTS_SITUATION(RfCase)

class RfOnRxTest : public ::testing::TestWithParam<RfCase> {};

// Asks the same time line twice: RfOnRx must give exactly the expected intervals, and NoRfOnRx
// must succeed just when there are none, so the verdict cannot drift from the list.
TEST_P(RfOnRxTest, FindsEveryIntervalOfAKeyedTransceiverOnAUnitNotInTx)
{
    const RfTimeline timeline = Make(GetParam().made);
    EXPECT_EQ(InMs(servertest::RfOnRx(timeline)), GetParam().rfOnRx) << timeline.Print();
    EXPECT_EQ(static_cast<bool>(servertest::NoRfOnRx(timeline)), GetParam().rfOnRx.empty());
}

// The rig counts as keyed from the moment a T 1 reaches it until a T 0 is confirmed or the T 1
// itself is refused. With T 1 at 20 and TX at 30, the interval is 20 to 30; with RX at 55 and the
// answer to T 0 at 60, it is 55 to 60. A doubtful outcome counts as keyed: after RPRT -5 to T 1,
// or a T 0 refused or left unanswered, the interval runs to the end. Pipelined answers are matched
// in order, so a wrong count of answer lines would move the end.
INSTANTIATE_TEST_SUITE_P(
    MadeByHand, RfOnRxTest,
    ::testing::Values(
        RfCase{"keyed inside TX",
               {{{0, 'R'}, {10, 'T'}, {60, 'R'}},
                {},
                {Ask("T 1", 20), Hear("RPRT 0", 21), Ask("T 0", 50), Hear("RPRT 0", 51)}},
               {}},
        RfCase{"keyed before the unit's TX",
               {{{0, 'R'}, {30, 'T'}, {60, 'R'}},
                {},
                {Ask("T 1", 20), Hear("RPRT 0", 21), Ask("T 0", 50), Hear("RPRT 0", 51)}},
               {{20, 30}}},
        RfCase{"unit to RX before the answer to T 0",
               {{{0, 'R'}, {10, 'T'}, {55, 'R'}},
                {},
                {Ask("T 1", 20), Hear("RPRT 0", 21), Ask("T 0", 50), Hear("RPRT 0", 60)}},
               {{55, 60}}},
        RfCase{"T 0 never answered",
               {{{0, 'R'}, {10, 'T'}, {60, 'R'}}, {}, {Ask("T 1", 20), Hear("RPRT 0", 21), Ask("T 0", 50)}, 100},
               {{60, 100}}},
        RfCase{"T 0 refused",
               {{{0, 'R'}, {10, 'T'}, {60, 'R'}},
                {},
                {Ask("T 1", 20), Hear("RPRT 0", 21), Ask("T 0", 50), Hear("RPRT -1", 51)},
                100},
               {{60, 100}}},
        RfCase{"refusal of T 1 ends it at the answer",
               {{{0, 'R'}, {10, 'T'}, {30, 'R'}}, {}, {Ask("T 1", 20), Hear("RPRT -1", 25)}}, {}},
        RfCase{"unit to RX before the refusal",
               {{{0, 'R'}, {10, 'T'}, {22, 'R'}}, {}, {Ask("T 1", 20), Hear("RPRT -11", 25)}}, {{22, 25}}},
        RfCase{"a time-out of rigctld may have keyed",
               {{{0, 'R'}, {10, 'T'}, {30, 'R'}}, {}, {Ask("T 1", 20), Hear("RPRT -5", 25)}, 100}, {{30, 100}}},
        RfCase{"pipelined T 1 and T 0 each get their own answer",
               {{{0, 'R'}, {10, 'T'}, {35, 'R'}},
                {},
                {Ask("T 1", 20), Ask("T 0", 21), Hear("RPRT 0", 30), Hear("RPRT 0", 40)}},
               {{35, 40}}},
        RfCase{"an answer of many lines is read to its done",
               {{{0, 'R'}, {10, 'T'}, {45, 'R'}},
                {},
                {Ask("T 1", 20), Hear("RPRT 0", 21), Ask("\\dump_state", 30), Ask("T 0", 31), Hear("0", 35),
                 Hear("1", 35), Hear("done", 36), Hear("RPRT 0", 50)}},
               {{45, 50}}},
        RfCase{"a frequency between them is its own answer",
               {{{0, 'R'}, {10, 'T'}, {40, 'R'}},
                {},
                {Ask("T 1", 20), Ask("f", 21), Ask("T 0", 22), Hear("RPRT 0", 30), Hear("145000000", 31),
                 Hear("RPRT 0", 45)}},
               {{40, 45}}},
        RfCase{"T 0 confirmed on a later connection",
               {{{0, 'R'}, {10, 'T'}, {60, 'R'}},
                {},
                {Ask("T 1", 20, 1), Hear("RPRT 0", 21, 1), Ask("T 0", 50, 2), Hear("RPRT 0", 51, 2)}},
               {}},
        RfCase{"a held T 1 reaches rigctld after a confirmed T 0",
               {{{0, 'R'}, {10, 'T'}, {60, 'R'}},
                {},
                {AskHeld("T 1", 20, 80, 1), Ask("T 0", 50, 2), Hear("RPRT 0", 51, 2), HearLate("RPRT 0", 81, -1, 1)},
                100},
               {{80, 100}}},
        RfCase{"a T 1 that never reached rigctld keys nothing",
               {{{0, 'R'}}, {}, {AskHeld("T 1", 20, -1)}, 100},
               {}},
        RfCase{"relays neither RX nor TX",
               {{{0, 'R'}, {10, 'T'}, {30, '?'}, {60, 'R'}},
                {},
                {Ask("T 1", 20), Hear("RPRT 0", 21), Ask("T 0", 50), Hear("RPRT 0", 51)}},
               {{30, 51}}},
        RfCase{"relays not known yet",
               {{{30, 'T'}, {60, 'R'}},
                {},
                {Ask("T 1", 20), Hear("RPRT 0", 21), Ask("T 0", 50), Hear("RPRT 0", 51)}},
               {{20, 30}}},
        RfCase{"an extended T is a T",
               {{{0, 'R'}, {30, 'T'}, {60, 'R'}},
                {},
                {Ask("+\\set_ptt 1", 20), Hear("set_ptt: 1", 21), Hear("RPRT 0", 21), Ask(";\\set_ptt 0", 50),
                 Hear("set_ptt: 0;RPRT 0", 51)}},
               {{20, 30}}}),
    testsupport::SituationName{});

struct TxCase {
    const char* situation;
    Made made;
    // The limits the case is judged by; they decide where an interval starts, so the expected
    // numbers hold for this rule alone.
    servertest::TxRule rule;
    Spans outlived;
};
TESTSUPPORT_PRINTS_SITUATION(TxCase)

class TxOutlivingTest : public ::testing::TestWithParam<TxCase> {};

// The opposite question to RfOnRxTest: there the rig is keyed without TX, here the unit stays in
// TX although the rig is known to be unkeyed or the time-out has passed.
TEST_P(TxOutlivingTest, FindsTxThatNothingJustifiesAnyMore)
{
    const RfTimeline timeline = Make(GetParam().made);
    EXPECT_EQ(InMs(servertest::TxOutlivingItsRule(timeline, GetParam().rule)), GetParam().outlived) << timeline.Print();
}

// A grace of 100 ms, and 0 for no time-out: the cases with this rule may stay in TX up to 1000 ms
// as long as no confirmation came.
constexpr servertest::TxRule kGrace100{100ms, 0ms};

// The grace runs from the time the server received the answer: delivered at 52, the interval
// starts at 152; a refusal delivered at 32 gives 132. While the unit is silent the grace cannot
// run, so answering again at 500 gives 600. The time-out runs from TX itself and is followed by
// the grace: 10 + 300 + 100 = 410, and a silent spell from 200 to 250 does not move it. A held T 1
// justifies TX from its writing at 30, not from its arrival at 700.
INSTANTIATE_TEST_SUITE_P(
    MadeByHand, TxOutlivingTest,
    ::testing::Values(
        TxCase{"RX after the tail",
               {{{0, 'R'}, {10, 'T'}, {80, 'R'}},
                {},
                {Ask("T 1", 30), Hear("RPRT 0", 31), Ask("T 0", 50), HearLate("RPRT 0", 51, 52)}},
               kGrace100,
               {}},
        TxCase{"TX left after the transceiver confirmed",
               {{{0, 'R'}, {10, 'T'}},
                {},
                {Ask("T 1", 30), Hear("RPRT 0", 31), Ask("T 0", 50), HearLate("RPRT 0", 51, 52)}},
               kGrace100,
               {{152, 1000}}},
        TxCase{"TX while the transceiver cannot confirm",
               {{{0, 'R'}, {10, 'T'}}, {}, {Ask("T 1", 30), Hear("RPRT 0", 31), Ask("T 0", 50)}},
               kGrace100,
               {}},
        TxCase{"an answer the server never had confirms nothing to it",
               {{{0, 'R'}, {10, 'T'}},
                {},
                {Ask("T 1", 30), Hear("RPRT 0", 31), Ask("T 0", 50), HearLate("RPRT 0", 51, -1)}},
               kGrace100,
               {}},
        TxCase{"TX left after a refusal",
               {{{0, 'R'}, {10, 'T'}}, {}, {Ask("T 1", 30), HearLate("RPRT -1", 31, 32)}},
               kGrace100,
               {{132, 1000}}},
        TxCase{"a held T 1 was asked when the server wrote it",
               {{{0, 'R'}, {10, 'T'}, {900, 'R'}},
                {},
                {AskHeld("T 1", 30, 700), Hear("RPRT 0", 701), Ask("T 0", 800), Hear("RPRT 0", 801)}},
               kGrace100,
               {}},
        TxCase{"the grace counts from when the unit answers again",
               {{{0, 'R'}, {10, 'T'}},
                {{40, false}, {500, true}},
                {Ask("T 1", 30), Hear("RPRT 0", 31), Ask("T 0", 50), Hear("RPRT 0", 51)}},
               kGrace100,
               {{600, 1000}}},
        TxCase{"TX past the time-out",
               {{{0, 'R'}, {10, 'T'}}, {}, {Ask("T 1", 30), Hear("RPRT 0", 31)}},
               servertest::TxRule{100ms, 300ms},
               {{410, 1000}}},
        TxCase{"a spell without answers does not restart the time-out",
               {{{0, 'R'}, {10, 'T'}}, {{200, false}, {250, true}}, {Ask("T 1", 30), Hear("RPRT 0", 31)}},
               servertest::TxRule{100ms, 300ms},
               {{410, 1000}}}),
    testsupport::SituationName{});

TEST(RfTimelineTest, AFailedCheckPrintsTheWholeTimeLine)
{
    // T 1 arrives 10 ms before the unit's TX, so exactly one interval, 20 to 30, is reported.
    const RfTimeline timeline = Make({{{0, 'R'}, {30, 'T'}, {60, 'R'}},
                                      {},
                                      {Ask("T 1", 20), Hear("RPRT 0", 21), Ask("T 0", 50), Hear("RPRT 0", 51)}});
    const ::testing::AssertionResult result = servertest::NoRfOnRx(timeline);
    ASSERT_FALSE(result);
    const std::string message = result.message();
    // The report gives the interval with its length and also since when the rig may be keyed. The
    // two starts agree here, but would differ if the unit had left TX later.
    EXPECT_NE(message.find("from 20.0 ms to 30.0 ms (10.0 ms): transceiver may be keyed since 20.0 ms"),
              std::string::npos)
        << message;
    // The blanks before the time are part of the searched text, so a narrower time column in the
    // print would fail this and the next two checks.
    EXPECT_NE(message.find("      20.0  rig  > T 1 [connection 1]"), std::string::npos) << message;
    EXPECT_NE(message.find("      51.0  rig  < RPRT 0 [connection 1]"), std::string::npos) << message;
    EXPECT_NE(message.find("      30.0  unit => relays TX"), std::string::npos) << message;
}

TEST(RfTimelineTest, TheUnitsRelaysFollowItsFrames)
{
    sim::ScopedPortsDirectory ports;
    ASSERT_TRUE(ports.Error().empty()) << ports.Error();
    sim::SimulatedUnit unit(ports.Ports(), 2);
    // Attached before the unit starts, so that the relays' first state is recorded as well; the
    // count of three changes below depends on it.
    servertest::UnitRecorder recorder(unit);
    ASSERT_TRUE(unit.Start()) << unit.Error();
    server::UnitExchange exchange([](std::chrono::steady_clock::duration) { return true; });
    // Taken just before the command, and `keyed` just after its answer: the change to TX must be
    // stamped between the two, which proves that the recorder uses the moment of the frame and not
    // that of a later read.
    const RfClock::time_point before = RfClock::now();
    ASSERT_EQ(exchange.Command(server::UnitCommand::Transmit, 2).state, 'T');
    const RfClock::time_point keyed = RfClock::now();
    ASSERT_EQ(exchange.Command(server::UnitCommand::State, 2).state, 'T');
    ASSERT_EQ(exchange.Command(server::UnitCommand::Receive, 2).state, 'R');
    // Noted by hand, since the simulated unit answered throughout; it is the last word on
    // answering, so the unit must count as silent at the end.
    recorder.NoteAnswers(false, "deaf");
    unit.Stop();

    // Starting 1 ms early puts the change to TX after the origin even if it came at the very
    // instant of `before`.
    RfTimeline timeline(before - 1ms);
    recorder.AddTo(timeline);
    timeline.End();
    const std::vector<RfTimeline::Change> relays = timeline.Relays();
    ASSERT_EQ(relays.size(), 3u) << timeline.Print(); // RX at the start, TX, RX; the State frame changes nothing
    EXPECT_EQ(static_cast<UnitRelays>(relays[1].value), UnitRelays::Tx);
    EXPECT_GE(relays[1].at, before);
    EXPECT_LE(relays[1].at, keyed);
    EXPECT_EQ(timeline.FinalRelays(), UnitRelays::Rx);
    EXPECT_FALSE(timeline.UnitAnswersAt(timeline.EndTime()));
    EXPECT_NE(timeline.Print().find("unit frame FA 53 55 55"), std::string::npos) << timeline.Print();
}

// The scripted fake's wire: pipelined requests, an answer written in two
// pieces; the T 0's answer is the second RPRT 0, not the first.
TEST(RfTimelineTest, TheFakesWireIsPairedAsItWasWritten)
{
    boost::asio::io_context io;
    // The script is chosen by the request line, and a step's delay counts from the step before it.
    servertest::FakeUpstream fake(io, [](int, const std::string& line) {
        using Steps = std::vector<servertest::FakeUpstream::Step>;
        // The second piece looks like a request but is the tail of the answer: "RPR" and "T 0\n"
        // join to "RPRT 0\n". Pairing by single writes instead of whole lines would go wrong here.
        if (line == "T 1")
            return Steps{{0ms, "RPR"}, {30ms, "T 0\n"}};
        return Steps{{20ms, "RPRT 0\n"}};
    });
    std::optional<servertest::LineSocket> client =
        servertest::LineSocket::Connect(static_cast<std::uint16_t>(std::stoi(fake.Port())));
    ASSERT_TRUE(client);
    // Both requests go out in one send, so the T 0 is already waiting while the T 1 is being
    // answered.
    ASSERT_TRUE(client->Send("T 1\nT 0\n"));
    const auto deadline = RfClock::now() + servertest::kPatience;
    // The fake works only while this thread runs the io_context. Each turn lasts at most 20 ms, so
    // the deadline is looked at again even when nothing happens; running out of time shows in the
    // count below.
    while (fake.Timeline().size() < 5 && RfClock::now() < deadline)
        io.run_one_for(20ms);
    ASSERT_EQ(fake.Timeline().size(), 5u); // two requests, three writes

    const std::vector<servertest::WireExchange> exchanges = servertest::PairExchanges(servertest::WireOf(fake));
    ASSERT_EQ(exchanges.size(), 2u);
    // Must hold before back() is called on the answers, which would be undefined on an empty one.
    ASSERT_TRUE(exchanges[0].answered && exchanges[1].answered);
    EXPECT_EQ(exchanges[0].answer.back().text, "RPRT 0");
    // The fake's writes in order: [0] "RPR", [1] "T 0\n", [2] the whole answer to T 0.
    std::vector<RfClock::time_point> writes;
    for (const servertest::FakeUpstream::Timed& timed : fake.Timeline())
        if (!timed.request)
            writes.push_back(timed.at);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(exchanges[0].answer.back().sent, writes[1]); // at the write that ended the line
    // The first answer ends 30 ms after its request and the second follows 20 ms later, so 50 ms
    // is the least. Had the first RPRT 0 been taken for the T 0's, the distance would be about 30
    // ms.
    EXPECT_GE(exchanges[1].answer.back().sent - exchanges[0].request.sent, 50ms);
    RfTimeline timeline(exchanges[0].request.sent);
    timeline.AddWire(servertest::WireOf(fake));
    // At this moment the T 0 has been sent but not confirmed, so the rig still counts as keyed;
    // the second RPRT 0 is what ends it.
    EXPECT_TRUE(timeline.KeyedAt(exchanges[0].answer.back().sent));
    EXPECT_FALSE(timeline.FinallyKeyed());
}

} // namespace
