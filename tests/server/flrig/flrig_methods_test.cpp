/*
 * Checks how XML-RPC calls in flrig's style become rigctld requests to a fake station, and how the
 * station's answers come back as flrig values or faults. A shared fixture sends a call, runs the
 * event loop dry and returns the reply as text, which tests compare with the server's own
 * formatting or search for parts. Three tables drive the parameterized tests: good calls,
 * failures, and raw station answers. The station is prepared before the call; afterwards its
 * stored values and list of requests show what reached it. The remaining tests cover calls settled
 * without the station, whole request bodies, and a reply that arrives after the methods object is
 * destroyed.
 */
#include "server/flrig/FlrigMethods.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/server/support/fake_station.h"
#include "tests/support/case_name.h"

namespace {

using server::XmlRpcCall;
using server::XmlRpcValue;
using servertest::FakeStation;
using Array = XmlRpcValue::Array;
namespace rprt = server::rigctl::rprt;

const server::Client kClient{7, "127.0.0.1:50312", "flrig"};

// Expected replies go through the server's own formatter, so the tables can hold plain values; the
// XML layout itself is not checked by these comparisons.
std::string Value(const XmlRpcValue& value)
{
    return server::FormatXmlRpcResponse(value);
}

// Calls and runs the event loop until nothing is left to do; the reply
// must have come exactly once by then.
class MethodsTest : public testing::Test {
protected:
    std::string Call(const XmlRpcCall& call)
    {
        std::optional<std::string> body;
        int replies = 0;
        // The callback writes to locals by reference, so the loop must have finished with it
        // before this function returns.
        methods.Call(call, kClient, [&](std::string text) {
            body = std::move(text);
            ++replies;
        });
        // An io_context that has run out of work stays stopped, and run() would then return at
        // once. Restarting first lets one test make several calls in a row.
        io.restart();
        io.run();
        EXPECT_EQ(replies, 1) << call.method;
        return body.value_or("(no reply)");
    }

    // Counts from the start of the test, because gtest builds a new fixture, and so a new station,
    // for each test and table row.
    std::size_t Asked() const { return station.Requests().size(); }

    // Order matters: the station is built on the io_context and the methods on the station.
    // Members are destroyed in reverse, so users go before what they use.
    boost::asio::io_context io;
    FakeStation station{io};
    server::FlrigMethods methods{station};
};

// ---- methods that ask the station

struct AskCase {
    const char* situation;
    XmlRpcCall call;
    FakeStation::Values before;
    XmlRpcValue answer;
    // The whole expected state, so a set call that disturbs a field it should leave alone fails
    // its row. For get calls it equals the state before.
    FakeStation::Values after;
};
TESTSUPPORT_PRINTS_SITUATION(AskCase)

FakeStation::Values With(void (*change)(FakeStation::Values&))
{
    // Starts from the defaults and changes only what the lambda touches. The lambdas must capture
    // nothing, or they would not convert to a plain function pointer.
    FakeStation::Values values;
    change(values);
    return values;
}

// The rows below show its contents: 14070000 Hz, USB, passband 2400, not keyed, split off. This
// and the next constant must stay above the tables, which copy them during static initialization
// in order of definition.
const FakeStation::Values kDefault;
// Integer 0 is the reply a successful set call is expected to give.
const XmlRpcValue kDone(0);

// Values are translated both ways. Setting 7074000.4 stores "7074000", and a stored
// "145000000.000000" reads back as "145000000". Mode names map between the two sides, so "USB-D"
// is stored as "PKTUSB" and "CW-R" as "CWR".
const AskCase kAsked[] = {
    {"hamlib keys", {"rig.set_ptt", {XmlRpcValue(1)}}, kDefault, kDone, With([](auto& v) { v.ptt = "1"; })},
    {"fldigi unkeys", {"rig.set_ptt", {XmlRpcValue(0)}}, With([](auto& v) { v.ptt = "3"; }), kDone, kDefault},
    {"keys for data", {"rig.set_ptt", {XmlRpcValue(3)}}, kDefault, kDone, With([](auto& v) { v.ptt = "3"; })},
    {"keys with a boolean", {"rig.set_ptt", {XmlRpcValue(true)}}, kDefault, kDone, With([](auto& v) { v.ptt = "1"; })},
    {"ptt while keyed", {"rig.get_ptt", {}}, With([](auto& v) { v.ptt = "1"; }), XmlRpcValue(1),
     With([](auto& v) { v.ptt = "1"; })},
    {"ptt in receive", {"rig.get_ptt", {}}, kDefault, XmlRpcValue(0), kDefault},
    {"vfo A frequency", {"rig.get_vfoA", {}}, kDefault, XmlRpcValue("14070000"), kDefault},
    {"fldigi frequency", {"rig.get_vfo", {}}, kDefault, XmlRpcValue("14070000"), kDefault},
    {"vfo B frequency", {"rig.get_vfoB", {}}, kDefault, XmlRpcValue("14070000"), kDefault},
    {"frequency in integer hz", {"rig.get_vfoA", {}}, With([](auto& v) { v.frequency = "145000000.000000"; }),
     XmlRpcValue("145000000"), With([](auto& v) { v.frequency = "145000000.000000"; })},
    {"hamlib sets vfo A", {"rig.set_vfoA", {XmlRpcValue(14074000.0)}}, kDefault, kDone,
     With([](auto& v) { v.frequency = "14074000"; })},
    {"fldigi sets the frequency", {"rig.set_vfo", {XmlRpcValue(7074000.4)}}, kDefault, kDone,
     With([](auto& v) { v.frequency = "7074000"; })},
    {"frequency as an integer", {"rig.set_frequency", {XmlRpcValue(3573000)}}, kDefault, kDone,
     With([](auto& v) { v.frequency = "3573000"; })},
    {"mode A", {"rig.get_modeA", {}}, kDefault, XmlRpcValue("USB"), kDefault},
    {"data mode by flrig's name", {"rig.get_mode", {}}, With([](auto& v) { v.mode = "PKTUSB"; }), XmlRpcValue("USB-D"),
     With([](auto& v) { v.mode = "PKTUSB"; })},
    {"mode the table lacks passes as it is", {"rig.get_modeA", {}}, With([](auto& v) { v.mode = "WFM"; }),
     XmlRpcValue("WFM"), With([](auto& v) { v.mode = "WFM"; })},
    {"set reverse cw keeps the passband", {"rig.set_modeA", {XmlRpcValue("CW-R")}}, kDefault, kDone,
     With([](auto& v) { v.mode = "CWR"; })},
    {"set data mode", {"rig.set_mode", {XmlRpcValue("USB-D")}}, kDefault, kDone,
     With([](auto& v) { v.mode = "PKTUSB"; })},
    {"set mode by its rigctld name", {"rig.set_mode", {XmlRpcValue("PKTLSB")}}, kDefault, kDone,
     With([](auto& v) { v.mode = "PKTLSB"; })},
    {"bandwidth A", {"rig.get_bwA", {}}, kDefault, XmlRpcValue(Array{XmlRpcValue("2400"), XmlRpcValue("")}), kDefault},
    {"fldigi bandwidth", {"rig.get_bw", {}}, With([](auto& v) { v.passband = "500"; }),
     XmlRpcValue(Array{XmlRpcValue("500"), XmlRpcValue("")}), With([](auto& v) { v.passband = "500"; })},
    {"set bandwidth keeps the mode", {"rig.set_bwA", {XmlRpcValue(1800)}}, With([](auto& v) { v.mode = "LSB"; }), kDone,
     With([](auto& v) {
         // The mode has to be repeated here: With starts again from the defaults, so leaving it
         // out would expect USB and miss that LSB was kept.
         v.mode = "LSB";
         v.passband = "1800";
     })},
    {"split", {"rig.get_split", {}}, kDefault, XmlRpcValue(0), kDefault},
    {"split on", {"rig.get_split", {}}, With([](auto& v) { v.split = "1"; }), XmlRpcValue(1),
     With([](auto& v) { v.split = "1"; })},
};

// Compares the five fields the tests care about; a field added to Values goes unchecked until it
// is added to both ties.
bool operator==(const FakeStation::Values& a, const FakeStation::Values& b)
{
    return std::tie(a.frequency, a.mode, a.passband, a.ptt, a.split) ==
           std::tie(b.frequency, b.mode, b.passband, b.ptt, b.split);
}

class AsksStation : public MethodsTest, public testing::WithParamInterface<AskCase> {};

TEST_P(AsksStation, AndAnswersAsFlrig)
{
    const AskCase& c = GetParam();
    station.Set(c.before);
    EXPECT_EQ(Call(c.call), Value(c.answer));
    // Without this, an answer given from memory or from a constant could pass the value check,
    // above all in rows that expect the defaults.
    EXPECT_FALSE(station.Requests().empty());
    // EXPECT_EQ would compare inside gtest's own namespace, where argument-dependent lookup does
    // not find the operator above, so the comparison is written out here.
    EXPECT_TRUE(station.Get() == c.after);
}

// gtest does not accept two tests of the same name in a suite, so the rows of a table need
// situations that give distinct names.
INSTANTIATE_TEST_SUITE_P(FlrigMethods, AsksStation, testing::ValuesIn(kAsked), testsupport::SituationName{});

// ---- failures

struct FaultCase {
    const char* situation;
    XmlRpcCall call;
    const char* failing;     // the request the station fails, or "" for none
    int code;                // its RPRT
    // 0 means the arguments were turned down before anything was sent. Setting the bandwidth reads
    // the mode first and then sets mode and passband together: a failed get_mode gives 1, a
    // refused set_mode gives 2.
    std::size_t asked;       // requests the station got
    std::vector<std::string> texts; // parts of the fault's text
};
TESTSUPPORT_PRINTS_SITUATION(FaultCase)

class Faults : public MethodsTest, public testing::WithParamInterface<FaultCase> {};

// No state is set up, so the rows start from the station's defaults, and a failed call must leave
// them as they were.
TEST_P(Faults, NeverAsSuccess)
{
    const FaultCase& c = GetParam();
    const FakeStation::Values before = station.Get();
    // Rows that name no request arm nothing: the fault then comes from the argument checks, or
    // from the station itself, as for PTT value 9, which is sent and answered with RPRT -1.
    if (*c.failing)
        station.FailNext(c.failing, c.code);
    const std::string body = Call(c.call);
    EXPECT_NE(body.find("<fault>"), std::string::npos) << body;
    // The fault text must open with the called method, for example "rig.set_ptt: ", followed by
    // the reason.
    EXPECT_NE(body.find("<name>faultString</name><value>" + c.call.method + ": "), std::string::npos) << body;
    for (const std::string& text : c.texts)
        EXPECT_NE(body.find(text), std::string::npos) << text << " not in " << body;
    // Hamlib's backend reports an error only for a fault with this word.
    EXPECT_NE(body.find("unknown"), std::string::npos) << body;
    EXPECT_EQ(Asked(), c.asked);
    EXPECT_TRUE(station.Get() == before);
}

// In the row with a line end in the mode, nothing may be sent: rigctld commands end at a line end,
// so "T 1" would be taken as a command of its own and key the transmitter.
const FaultCase kFaults[] = {
    {"ptt the unit rejected", {"rig.set_ptt", {XmlRpcValue(1)}}, "set_ptt", rprt::kRejected, 1,
     {"RPRT -9", "transmit state not set"}},
    {"ptt timed out", {"rig.set_ptt", {XmlRpcValue(0)}}, "set_ptt", rprt::kTimeout, 1, {"RPRT -5", "timed out"}},
    {"ptt with no unit", {"rig.set_ptt", {XmlRpcValue(1)}}, "set_ptt", rprt::kIo, 1, {"RPRT -6"}},
    {"ptt value the station refuses", {"rig.set_ptt", {XmlRpcValue(9)}}, "", 0, 1, {"RPRT -1"}},
    {"ptt without a value", {"rig.set_ptt", {}}, "", 0, 0, {"expects one integer"}},
    {"ptt as a string", {"rig.set_ptt", {XmlRpcValue("1")}}, "", 0, 0, {"expects one integer"}},
    {"ptt with two values", {"rig.set_ptt", {XmlRpcValue(1), XmlRpcValue(1)}}, "", 0, 0, {"expects one"}},
    {"frequency refused", {"rig.set_vfoA", {XmlRpcValue(14074000.0)}}, "set_freq", rprt::kInvalid, 1,
     {"RPRT -1", "frequency"}},
    {"frequency zero", {"rig.set_vfoA", {XmlRpcValue(0.0)}}, "", 0, 0, {"above 0"}},
    {"frequency negative", {"rig.set_vfo", {XmlRpcValue(-5)}}, "", 0, 0, {"above 0"}},
    {"frequency beyond reason", {"rig.set_vfo", {XmlRpcValue(1e13)}}, "", 0, 0, {"frequency in Hz"}},
    {"frequency as text", {"rig.set_vfoA", {XmlRpcValue("14074000")}}, "", 0, 0, {"frequency in Hz"}},
    {"mode refused", {"rig.set_modeA", {XmlRpcValue("USB")}}, "set_mode", rprt::kRejected, 1, {"RPRT -9"}},
    {"mode not offered", {"rig.set_modeA", {XmlRpcValue("DV")}}, "", 0, 0, {"'DV' is not one of rig.get_modes"}},
    {"mode with a line end", {"rig.set_mode", {XmlRpcValue("USB\nT 1")}}, "", 0, 0, {"not one of"}},
    {"mode as a number", {"rig.set_mode", {XmlRpcValue(1)}}, "", 0, 0, {"expects one mode name"}},
    {"bandwidth negative", {"rig.set_bwA", {XmlRpcValue(-1)}}, "", 0, 0, {"passband"}},
    {"bandwidth when the mode cannot be read", {"rig.set_bwA", {XmlRpcValue(500)}}, "get_mode", rprt::kTimeout, 1,
     {"RPRT -5", "passband"}},
    {"bandwidth refused", {"rig.set_bwA", {XmlRpcValue(500)}}, "set_mode", rprt::kInvalid, 2, {"RPRT -1"}},
    {"ptt unreadable", {"rig.get_ptt", {}}, "get_ptt", rprt::kIo, 1, {"RPRT -6", "no unit", "transmit state unknown"}},
    {"frequency unreadable", {"rig.get_vfoA", {}}, "get_freq", rprt::kTimeout, 1, {"RPRT -5"}},
    {"mode unreadable", {"rig.get_modeA", {}}, "get_mode", rprt::kNotAvailable, 1, {"RPRT -11", "not available"}},
    {"bandwidth unreadable", {"rig.get_bwA", {}}, "get_mode", rprt::kProtocol, 1, {"RPRT -8"}},
    {"split unreadable", {"rig.get_split", {}}, "get_split_vfo", rprt::kNotImplemented, 1, {"RPRT -4"}},
};
INSTANTIATE_TEST_SUITE_P(FlrigMethods, Faults, testing::ValuesIn(kFaults), testsupport::SituationName{});

// What the transceiver's rigctld may answer, passed through as it came.
struct RawCase {
    const char* situation;
    XmlRpcCall call;
    std::string raw;
    std::string expected; // the whole body, or a part of a fault's text
    // Picks the check: false compares the whole body, true looks for the expected text inside a
    // fault.
    bool fault;
};
TESTSUPPORT_PRINTS_SITUATION(RawCase)

class ReadsRawAnswer : public MethodsTest, public testing::WithParamInterface<RawCase> {};

TEST_P(ReadsRawAnswer, InTheNormalForm)
{
    const RawCase& c = GetParam();
    // Replaces only the next answer, so it must be set just before the call, and it suits calls
    // whose first request is the one under test.
    station.AnswerNextWith(c.raw);
    const std::string body = Call(c.call);
    if (!c.fault) {
        EXPECT_EQ(body, c.expected);
        return;
    }
    EXPECT_NE(body.find("<fault>"), std::string::npos) << body;
    EXPECT_NE(body.find(c.expected), std::string::npos) << body;
}

// Answers are split into lines: "USB\r\n3000\r\n" is mode then passband, so the bandwidth reply
// holds "3000". An RPRT line without a number and an empty answer both count as protocol errors,
// RPRT -8.
const RawCase kRaw[] = {
    {"frequency", {"rig.get_vfoA", {}}, "14074000\n", Value(XmlRpcValue("14074000")), false},
    {"lines ending cr lf", {"rig.get_bwA", {}}, "USB\r\n3000\r\n",
     Value(XmlRpcValue(Array{XmlRpcValue("3000"), XmlRpcValue("")})), false},
    {"last line without its end", {"rig.get_ptt", {}}, "1", Value(XmlRpcValue(1)), false},
    {"set done", {"rig.set_ptt", {XmlRpcValue(1)}}, "RPRT 0\n", Value(kDone), false},
    {"set failed", {"rig.set_ptt", {XmlRpcValue(1)}}, "RPRT -9\n", "RPRT -9", true},
    {"get failed", {"rig.get_ptt", {}}, "RPRT -11\n", "RPRT -11", true},
    {"garbled rprt", {"rig.set_ptt", {XmlRpcValue(1)}}, "RPRT x\n", "RPRT -8", true},
    {"nothing", {"rig.get_vfoA", {}}, "", "RPRT -8", true},
    {"frequency not a number", {"rig.get_vfoA", {}}, "VFOA\n", "answered 'VFOA', not a frequency; frequency unknown",
     true},
    {"ptt not a number", {"rig.get_ptt", {}}, "on\n", "answered 'on', not a number; transmit state unknown", true},
    {"mode without passband", {"rig.get_bwA", {}}, "USB\n", "no passband", true},
    {"empty mode", {"rig.get_modeA", {}}, "\n", "no mode", true},
    {"split not a number", {"rig.get_split", {}}, "VFOB\n", "not a number; split state unknown", true},
};
INSTANTIATE_TEST_SUITE_P(FlrigMethods, ReadsRawAnswer, testing::ValuesIn(kRaw), testsupport::SituationName{});

// ---- answered without the station

// fldigi reads result[0] as one bandwidth control: its label, then the widths.
TEST_F(MethodsTest, BandwidthTableIsOneControl)
{
    const std::string body = Call({"rig.get_bws", {}});
    // Equal positions mean that the first array in the body is the outer one and that its first
    // element is itself an array starting with the label.
    EXPECT_EQ(body.find("<value><array><data><value><array><data><value>Bandwidth</value><value>"),
              body.find("<value><array>"))
        << body;
    EXPECT_NE(body.find("<value>2400</value>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<value><array><data><value><array>", body.find("Bandwidth")), std::string::npos) << body;
}

TEST_F(MethodsTest, UnknownMethodFaultsAsFlrig)
{
    EXPECT_EQ(Call({"rig.foo", {}}), server::FormatXmlRpcFault("rig.foo: unknown method name"));
    EXPECT_EQ(Asked(), 0u);
}

TEST_F(MethodsTest, UnknownMethodNameIsCutShortAndEscaped)
{
    // The name has 5 + 200 + 1 = 206 characters, of which 64 are kept: "rig.<" and 59 x, then the
    // dots. The control character at the end falls beyond the cut, while "<" stays and is left to
    // the formatter to escape.
    const std::string body = Call({"rig.<" + std::string(200, 'x') + "\x01", {}});
    EXPECT_EQ(body, server::FormatXmlRpcFault("rig.<" + std::string(59, 'x') + "...: unknown method name"));
}

// The names in a methodResponse's array of strings.
std::vector<std::string> Names(const std::string& body)
{
    std::vector<std::string> names;
    const std::string open = "<value>", close = "</value>";
    // The search goes on from just after the last opening tag, not after its closing tag, so
    // values nested inside an array are found too.
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
        at += open.size();
        const std::size_t end = body.find(close, at);
        // Content that starts with a tag is a wrapper such as the array, not a name. An empty
        // value is skipped the same way, since its closing tag follows at once.
        if (end == std::string::npos || body.compare(at, 1, "<") == 0)
            continue;
        names.push_back(body.substr(at, end - at));
    }
    return names;
}

// fldigi asks system.listMethods at open and calls what it finds listed:
// the calls it makes are listed, and each listed one is answered.
TEST_F(MethodsTest, ListedMethodsAreAnswered)
{
    const std::vector<std::string> listed = Names(Call({"system.listMethods", {}}));
    for (const char* fldigi : {"rig.get_xcvr", "rig.set_ptt", "rig.get_vfo", "rig.get_smeter", "rig.get_notch",
                               "rig.cwio_get_wpm", "rig.get_modes", "rig.get_bw", "rig.get_bws", "rig.get_pwrmeter"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), fldigi), listed.end()) << fldigi;
    // Guards the loop below: the name used as unknown elsewhere must not be listed.
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "rig.foo"), listed.end());
    // The calls carry no parameters, so set methods may well fault, as rig.set_ptt does with
    // "expects one integer". Only the unknown-method text counts as a failure.
    for (const std::string& name : listed)
        EXPECT_EQ(Call({name, {}}).find("unknown method name"), std::string::npos) << name;
}

TEST_F(MethodsTest, BodyIsReadAsACall)
{
    // The second line is not well-formed XML, because "=" cannot follow a processing instruction's
    // target, yet the body must still be read as a call.
    const char* hamlib = "<?xml version=\"1.0\"?>\r\n<?clientid=\"hamlib(32430)\"?>\r\n"
                         "<methodCall><methodName>rig.set_ptt</methodName>\r\n"
                         "<params><param><value><i4>1</i4></value></param></params></methodCall>\r\n";
    std::vector<std::string> bodies;
    // Both calls are made before the loop runs, so the order in the vector is the order of the
    // replies, not of the calls.
    methods.CallBody(hamlib, kClient, [&](std::string body) { bodies.push_back(std::move(body)); });
    methods.CallBody("<methodCall>", kClient, [&](std::string body) { bodies.push_back(std::move(body)); });
    io.run();
    // Must be an ASSERT, as the lines below index both entries.
    ASSERT_EQ(bodies.size(), 2u);
    // The broken body is answered at once, before the station's answer.
    EXPECT_NE(bodies[0].find("<fault>"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[0].find("not an XML-RPC call: not XML"), std::string::npos) << bodies[0];
    EXPECT_EQ(bodies[1], Value(kDone));
    EXPECT_EQ(station.Get().ptt, "1");
    EXPECT_EQ(Asked(), 1u);
}

// The reply may come after the methods object has gone.
TEST_F(MethodsTest, ReplyOutlivesTheMethods)
{
    // Held keeps the answer back until it is released, which leaves the request open while the
    // methods object is destroyed.
    station.SetTiming(FakeStation::Timing::Held);
    std::optional<std::string> body;
    {
        server::FlrigMethods shortLived(station);
        shortLived.Call({"rig.set_ptt", {XmlRpcValue(1)}}, kClient, [&](std::string text) { body = std::move(text); });
    }
    io.run();
    // Shows that the reply really was still outstanding when the object went away; otherwise the
    // rest would prove nothing.
    EXPECT_FALSE(body.has_value());
    station.ReleaseHeld();
    // The first run may have left the loop stopped, and the released answer would then never be
    // delivered.
    io.restart();
    io.run();
    // An empty optional is unequal to any string, so a lost reply fails here too.
    EXPECT_EQ(body, Value(kDone));
    EXPECT_EQ(station.Get().ptt, "1");
}

} // namespace
