// The two ends of the PTT as the hardware sees them, on one time line, and
// the checks that judge the server's order from it.
//
// The unit's side: the changeover unit's relays (RX, TX, another state, or
// not known yet) and whether the unit answers (plugged in, in time, with a
// state byte that means something). UnitRecorder follows a
// sim::SimulatedUnit's trace for the relays; the test notes when it makes
// the unit stop answering or answer again.
//
// The transceiver's side, derived from the wire between the server and the
// transceiver's rigctld (a proxy's lines, or what the scripted fake heard
// and wrote), in two views:
// - keyed, as rigctld has it: from the moment a T n (n not 0) reached
//   rigctld until rigctld wrote RPRT 0 to a T 0 that reached it later, or
//   until it refused that T n outright (see IsRefusal). A T 0 that is never
//   answered, a lost link, a stopped or killed rigctld: still keyed, as a
//   real transceiver stays keyed when its rigctld goes away.
// - asked, as the server knows it: from the moment the server wrote a T n
//   until a confirmation or refusal reached the server.
// Answers are paired with their requests by order on their connection and
// by each request's answer shape (server::rigctl::ShapeOf): T, t, f and
// \chk_vfo take one line, \dump_state ends with "done", an RPRT line ends
// any answer early.
//
// The checks:
// - RfOnRx: every interval in which the transceiver may have been keyed
//   while the unit's relays were not in TX. There must be none: that is RF
//   from the transmitter into the receiver.
// - TxOutlivingItsRule: every interval in which the unit's relays stayed
//   in TX, with the unit answering, longer than a grace after nothing
//   justified TX any more: no key asked of the transceiver (the server had
//   its T 0 confirmed, or its T n refused), or the TX time-out passed.
// NoRfOnRx and NoTxOutlivesItsRule wrap them for EXPECT_TRUE, printing
// the whole time line (milliseconds from its beginning) on failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/server/support/delaying_proxy.h"
#include "tests/server/support/fake_upstream.h"
#include "tests/server/support/recording_proxy.h"

namespace sim {
class SimulatedUnit;
}

namespace servertest {

using RfClock = std::chrono::steady_clock;

// One line between the server and the transceiver's rigctld.
struct WireLine {
    int connection = 0;
    bool request = false;      // from the server to rigctld; else a line of an answer
    std::string text;          // without its "\n"
    RfClock::time_point sent;  // when its sender wrote it
    std::optional<RfClock::time_point> delivered; // when it reached the other end; none: it never did
};

// The lines in the order given; a RecordingProxy forwards at once, so
// there sent and delivered are the same time.
std::vector<WireLine> WireOf(const std::vector<RecordingProxy::Line>& lines);
std::vector<WireLine> WireOf(const std::vector<DelayingProxy::Line>& lines);
// The fake's requests and the lines of what it wrote, each line at the
// write that ended it.
std::vector<WireLine> WireOf(const FakeUpstream& fake);

// A request and its answer.
struct WireExchange {
    WireLine request;
    std::vector<WireLine> answer; // the lines that came, in order
    bool answered = false;        // the answer came to its end (its last line is the last of answer)
};

// Every request of the wire with the answer that belongs to it, in the
// order of the requests on each connection, connections in the order of
// their first line.
std::vector<WireExchange> PairExchanges(const std::vector<WireLine>& wire);

// The code of an answer to a T: the RPRT of its last line; none when it
// has none.
std::optional<int> AnswerCode(const WireExchange& exchange);

// Whether rigctld's code says the command was not carried out: any error
// except those after which the transceiver may have done it all the same
// (-5 time-out, -6 I/O, -7 internal, -8 protocol, -10 truncated, -13 bus
// error, -14 bus busy).
bool IsRefusal(int code);

enum class UnitRelays { Unknown, Rx, Tx, Other };
const char* RelaysName(UnitRelays relays); // "RX", "TX", "not known", "neither RX nor TX"
UnitRelays RelaysOf(std::uint8_t stateByte);

class RfTimeline {
public:
    using Clock = RfClock;
    struct Change {
        Clock::time_point at;
        int value = 0; // a UnitRelays, or 0/1
        std::string why;
    };

    // Before anything is noted the relays are not known, the unit answers,
    // the transceiver is not keyed and no key is asked.
    explicit RfTimeline(Clock::time_point begin = Clock::now());

    void NoteRelays(Clock::time_point at, UnitRelays relays, std::string why);
    void NoteUnitAnswers(Clock::time_point at, bool answers, std::string why);
    // The transceiver's two views, for a source whose script says when it
    // counts as keyed; AddWire derives both from the wire.
    void NoteKeyed(Clock::time_point at, bool mayBeKeyed, std::string why);
    void NoteAsked(Clock::time_point at, bool asked, std::string why);
    // A line for the printout only.
    void NoteLine(Clock::time_point at, std::string side, std::string text);
    void AddWire(const std::vector<WireLine>& wire);
    // Where the time line ends; without it, at the latest time noted.
    void End(Clock::time_point at = Clock::now());

    Clock::time_point Begin() const { return m_begin; }
    Clock::time_point EndTime() const;

    UnitRelays RelaysAt(Clock::time_point at) const;
    bool UnitAnswersAt(Clock::time_point at) const;
    bool KeyedAt(Clock::time_point at) const;
    bool AskedAt(Clock::time_point at) const;
    // At the end of the time line.
    UnitRelays FinalRelays() const { return RelaysAt(EndTime()); }
    bool FinallyKeyed() const { return KeyedAt(EndTime()); }

    // The changes of one view in time order, equal neighbours merged.
    std::vector<Change> Relays() const { return Merged(m_relays); }
    std::vector<Change> Answers() const { return Merged(m_answers); }
    std::vector<Change> Keyed() const { return Merged(m_keyed); }
    std::vector<Change> Asked() const { return Merged(m_asked); }

    // "1234.5 ms" from the beginning.
    std::string Ms(Clock::time_point at) const;
    // Every noted line and change in time order, one a line.
    std::string Print() const;

private:
    struct Line {
        Clock::time_point at;
        std::string side;
        std::string text;
    };
    static std::vector<Change> Merged(std::vector<Change> changes);
    static const Change* At(const std::vector<Change>& changes, Clock::time_point at);

    Clock::time_point m_begin;
    std::optional<Clock::time_point> m_end;
    std::vector<Change> m_relays;
    std::vector<Change> m_answers;
    std::vector<Change> m_keyed;
    std::vector<Change> m_asked;
    std::vector<Line> m_lines;
};

// Follows a simulated unit's relays through its trace (set here: make it
// before the unit's Start, and after no other SetTrace). Its state when
// the recorder is made is the first change. Thread-safe; the unit may
// outlive it.
class UnitRecorder {
public:
    explicit UnitRecorder(sim::SimulatedUnit& unit, std::string why = "at the start");
    ~UnitRecorder();
    UnitRecorder(const UnitRecorder&) = delete;
    UnitRecorder& operator=(const UnitRecorder&) = delete;

    // Now: the unit stops answering (unplugged, deaf, late, garbled) or
    // answers again.
    void NoteAnswers(bool answers, std::string why);
    // Now: the state changed other than by a frame (SetState, a new unit).
    void NoteRelays(std::uint8_t stateByte, std::string why);
    void AddTo(RfTimeline& timeline) const;
    // When the unit received each frame, in order.
    std::vector<RfClock::time_point> Frames() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

struct RfInterval {
    RfClock::time_point from;
    RfClock::time_point to;
    std::string why;
};

std::vector<RfInterval> RfOnRx(const RfTimeline& timeline);

struct TxRule {
    // How long the unit may stay in TX after nothing justifies it any
    // more: the tail, a unit cycle, and room for a busy machine.
    std::chrono::milliseconds grace{1000};
    // The TX time-out; 0: off.
    std::chrono::milliseconds txTimeout{0};
};

std::vector<RfInterval> TxOutlivingItsRule(const RfTimeline& timeline, TxRule rule = {});

// The intervals, one a line, in the time line's milliseconds.
std::string PrintIntervals(const RfTimeline& timeline, const std::vector<RfInterval>& intervals);

// Inline: the support library itself does not link GoogleTest.
inline ::testing::AssertionResult NoRfOnRx(const RfTimeline& timeline)
{
    const std::vector<RfInterval> found = RfOnRx(timeline);
    if (found.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "RF on RX:\n"
                                         << PrintIntervals(timeline, found) << timeline.Print();
}

inline ::testing::AssertionResult NoTxOutlivesItsRule(const RfTimeline& timeline, TxRule rule = {})
{
    const std::vector<RfInterval> found = TxOutlivingItsRule(timeline, rule);
    if (found.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "TX outlived its rule:\n"
                                         << PrintIntervals(timeline, found) << timeline.Print();
}

} // namespace servertest
