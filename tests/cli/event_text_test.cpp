// The station's events in words, as watch prints them.
#include <gtest/gtest.h>

#include "cli/EventText.h"
#include "tests/support/case_name.h"

namespace {

using control::EventKind;
using control::UnitReport;

// Pairs an event with the complete line expected for it, so a change to spacing or punctuation in
// the text shows up too.
struct TextCase {
    const char* situation;
    control::Event event;
    std::string text;
};
TESTSUPPORT_PRINTS_SITUATION(TextCase)

control::Event Make(EventKind kind)
{
    control::Event event;
    event.kind = kind;
    // A fixed time, so the expected lines can be written out in full. Each of them begins with it.
    event.time = "2027-01-01T19:20:03.123Z";
    return event;
}

// A port of nullopt stands for no known unit: the text then ends in "no unit known" where it would
// otherwise name the port.
control::Event StateEvent(UnitReport unit, std::optional<int> port)
{
    control::Event event = Make(EventKind::State);
    event.station.unit = unit;
    event.station.port = port;
    return event;
}

// Fills every optional part of the station, so one row settles their order in the line: unit,
// keyer, transceiver, time-out.
control::Event Everything()
{
    control::Event event = StateEvent(UnitReport::Tx, 3);
    // 2123 is the time in milliseconds from this keying, at 01.000, to the event at 03.123. The
    // expected line gives the start time and leaves this number out.
    event.station.keyed = control::Keyer{"127.0.0.1:50312", "rigctl", "2027-01-01T19:20:01.000Z", 2123};
    event.station.transceiver = control::Transceiver{"TX", true, 14074000};
    // The expected line says 298 s. 297001 ms is 297.001 s, so a second that has begun counts as a
    // whole one; cutting off or rounding to the nearest would give 297.
    event.station.txTimeout = control::TxTimeout{"2027-01-01T19:25:01.000Z", 297001};
    return event;
}

control::Event WithTransceiver(control::Transceiver transceiver)
{
    control::Event event = StateEvent(UnitReport::Rx, 3);
    event.station.transceiver = std::move(transceiver);
    return event;
}

// Both texts appear in the line, the reason first, joined by a colon.
control::Event FailSafe(std::string reason, std::string outcome)
{
    control::Event event = Make(EventKind::FailSafe);
    event.reason = std::move(reason);
    event.outcome = std::move(outcome);
    return event;
}

// Lost and found events carry the port in the event itself, not in its station as state events do.
control::Event OnPort(EventKind kind, int port)
{
    control::Event event = Make(kind);
    event.port = port;
    return event;
}

control::Event Log(std::string level, std::string line)
{
    control::Event event = Make(EventKind::Log);
    event.level = std::move(level);
    event.line = std::move(line);
    return event;
}

// The name goes in raw, so a test can pass control characters through it.
control::Event KeyedBy(std::string by)
{
    control::Event event = StateEvent(UnitReport::Tx, 3);
    event.station.keyed = control::Keyer{std::move(by), "control", "2027-01-01T19:20:01.000Z", 0};
    return event;
}

class EventTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(EventTextTest, SaysItInOneLine)
{
    EXPECT_EQ(ctl::EventText(GetParam().event), GetParam().text);
}

// The last row passes a real newline and a real escape character in the keyer's name. The expected
// text shows them as a backslash with n and a backslash with e, so the event stays on one line and
// the terminal gets no control sequence.
INSTANTIATE_TEST_SUITE_P(
    Events, EventTextTest,
    ::testing::Values(
        TextCase{"the unit in RX", StateEvent(UnitReport::Rx, 3), "2027-01-01T19:20:03.123Z RX on Com3"},
        TextCase{"a unit reporting neither", StateEvent(UnitReport::Neither, 12),
                 "2027-01-01T19:20:03.123Z neither RX nor TX on Com12"},
        TextCase{"no unit known", StateEvent(UnitReport::Unknown, std::nullopt),
                 "2027-01-01T19:20:03.123Z unknown, no unit known"},
        TextCase{"keyed, with a transceiver and a TX time-out", Everything(),
                 "2027-01-01T19:20:03.123Z TX on Com3; keyed by 127.0.0.1:50312 (rigctl) since "
                 "2027-01-01T19:20:01.000Z; transceiver PTT TX at 14074000 Hz; TX time-out in 298 s"},
        TextCase{"a transceiver out of reach", WithTransceiver({"unknown", false, std::nullopt}),
                 "2027-01-01T19:20:03.123Z RX on Com3; transceiver PTT unknown (no link to it)"},
        TextCase{"a fail-safe", FailSafe("the unit reported RX while keyed", "the transceiver was unkeyed"),
                 "2027-01-01T19:20:03.123Z fail-safe: the unit reported RX while keyed: the transceiver was "
                 "unkeyed"},
        TextCase{"the unit lost", OnPort(EventKind::Lost, 3), "2027-01-01T19:20:03.123Z unit lost on Com3"},
        TextCase{"the unit found", OnPort(EventKind::Found, 16), "2027-01-01T19:20:03.123Z unit found on Com16"},
        TextCase{"a log line", Log("warning", "Com3: Read length failed: RC=1 Bytes read=0"),
                 "2027-01-01T19:20:03.123Z log warning: Com3: Read length failed: RC=1 Bytes read=0"},
        TextCase{"a client's name cannot forge a line", KeyedBy("x\nzorvane-ctl: \x1b[2J"),
                 "2027-01-01T19:20:03.123Z TX on Com3; keyed by x\\nzorvane-ctl: \\e[2J (control) since "
                 "2027-01-01T19:20:01.000Z"}),
    testsupport::SituationName{});

} // namespace
