/*
 * Checks the control protocol's JSON lines in both directions. Requests go from RequestLine to
 * ParseRequest, and answers and events from AnswerLine or EventLine to ParseServerLine, and the
 * result is compared with what went in. Tables of literal lines fix what the parsers accept and
 * refuse, where a refusal is an empty optional plus a text in the error argument. The tests share
 * no state, so they can run in any order.
 */
#include "control/Protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using control::Outcome;
using control::RequestKind;
using control::UnitReport;

// One input line and what ParseRequest should make of it. kind and confirmed are compared only
// when parses is true, so the refused rows leave them at {} and false.
struct RequestCase {
    const char* line;
    bool parses;
    RequestKind kind;
    bool confirmed;
};

class ParseRequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequestTest, TakesOnlyTheRequestsOfTheProtocol)
{
    const RequestCase& c = GetParam();
    std::string error;
    const std::optional<control::Request> request = control::ParseRequest(c.line, &error);
    // This has to be an ASSERT: it leaves the test on a mismatch, so the lines below never read
    // through an empty optional.
    ASSERT_EQ(request.has_value(), c.parses) << c.line << ": " << error;
    if (!c.parses) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(request->kind, c.kind);
    EXPECT_EQ(request->confirmed, c.confirmed);
}

// Members the request does not need, such as id or log, do not stop it from parsing. Names are
// matched by case, so "KEY" is refused although "key" is a request. An unconfirmed force-rx still
// parses, with confirmed false; the refusal of such a request is not the parser's job.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRequestTest,
    testing::Values(RequestCase{R"({"request":"key"})", true, RequestKind::Key, false},
                    RequestCase{R"({"request":"unkey","id":7})", true, RequestKind::Unkey, false},
                    RequestCase{R"({"request":"state"})", true, RequestKind::State, false},
                    RequestCase{R"({"request":"watch","log":true})", true, RequestKind::Watch, false},
                    RequestCase{R"({"request":"goodbye"})", true, RequestKind::Goodbye, false},
                    RequestCase{R"({"request":"force-rx","confirmed":true})", true, RequestKind::ForceRx, true},
                    // Only true confirms a forced RX.
                    RequestCase{R"({"request":"force-rx"})", true, RequestKind::ForceRx, false},
                    RequestCase{R"({"request":"force-rx","confirmed":"true"})", true, RequestKind::ForceRx, false},
                    RequestCase{R"({"request":"force-rx","confirmed":1})", true, RequestKind::ForceRx, false},
                    RequestCase{R"({"request":"KEY"})", false, {}, false},
                    RequestCase{R"({"request":"tx"})", false, {}, false},
                    RequestCase{R"({"request":1})", false, {}, false},
                    RequestCase{R"({"id":1})", false, {}, false},
                    RequestCase{R"(["request","key"])", false, {}, false},
                    RequestCase{R"("key")", false, {}, false},
                    RequestCase{R"({"request":"key")", false, {}, false},
                    RequestCase{"T 1", false, {}, false},
                    RequestCase{"", false, {}, false}));

// The table above registers as Lines/ParseRequestTest, so this plain TEST is a suite of its own
// and takes no parameter.
TEST(ParseRequestTest, ALineLongerThanTheLimitIsRefused)
{
    // The id alone is kMaxLine characters, and the text around it adds 25 more. The line is
    // otherwise a well-formed key request, so its length is the one reason to refuse it.
    const std::string line = R"({"request":"key","id":")" + std::string(control::kMaxLine, 'x') + R"("})";
    std::string error;
    EXPECT_FALSE(control::ParseRequest(line, &error));
    EXPECT_EQ(error, "line too long");
}

TEST(RequestLineTest, ParsesBackToTheSameRequest)
{
    // The kinds are listed by hand, so a new RequestKind is covered only once it is added here.
    for (const RequestKind kind : {RequestKind::Key, RequestKind::Unkey, RequestKind::State, RequestKind::Watch,
                                   RequestKind::ForceRx, RequestKind::Goodbye}) {
        control::Request request;
        request.kind = kind;
        request.id = 42;
        // Set for ForceRx alone, so the round trip covers both values of confirmed.
        request.confirmed = kind == RequestKind::ForceRx;
        const std::optional<control::Request> back = control::ParseRequest(control::RequestLine(request), nullptr);
        ASSERT_TRUE(back) << control::RequestLine(request);
        EXPECT_EQ(back->kind, kind);
        EXPECT_EQ(back->id, 42);
        EXPECT_EQ(back->confirmed, request.confirmed);
    }
}

TEST(AnswerLineTest, CarriesTheCycleAndParsesBack)
{
    control::Answer answer;
    answer.request = RequestKind::Key;
    answer.id = "w1";
    answer.outcome = Outcome::NoReply;
    answer.unit = UnitReport::Unknown;
    answer.port = 3;
    // Four zero bytes are still a reply to carry: they have to come back equal, even beside the
    // outcome NoReply.
    answer.reply = {0, 0, 0, 0};
    answer.read = 0;
    answer.messages = {"Read length failed: RC=1 Bytes read=0"};
    answer.reason = "no reply";
    const std::string line = control::AnswerLine(answer);
    // A newline inside the text would split the answer in two for a reader that takes one line at
    // a time.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::string error;
    const std::optional<control::ServerLine> back = control::ParseServerLine(line, &error);
    // A ServerLine can hold an answer or an event, so a successful parse is not enough: the answer
    // itself has to be there before it is read.
    ASSERT_TRUE(back && back->answer) << error;
    EXPECT_EQ(back->answer->outcome, Outcome::NoReply);
    EXPECT_EQ(back->answer->id, "w1");
    EXPECT_EQ(back->answer->port, 3);
    EXPECT_EQ(back->answer->reply, answer.reply);
    EXPECT_EQ(back->answer->messages, answer.messages);
}

TEST(EventLineTest, AStateEventCarriesTheWholeStation)
{
    control::Event event;
    event.kind = control::EventKind::State;
    // Milliseconds since 1970 in UTC: 1798831203 seconds is 2027-01-01 19:20:03, and the remaining
    // 123 become the .123 of the text expected below.
    event.time = control::UtcText(1798831203123);
    event.station.unit = UnitReport::Tx;
    // The highest port the parser takes; the malformed lines below include 17, the first one past
    // it.
    event.station.port = 16;
    event.station.keyed = control::Keyer{"127.0.0.1:50312", "rigctl", event.time, 1500};
    event.station.transceiver = control::Transceiver{"TX", true, 14074000};
    event.station.txTimeout = control::TxTimeout{event.time, 298500};
    // The keys and values are compared as literals because a round trip alone would still pass if
    // writer and parser both changed a name in the same way.
    const nlohmann::json object = control::ToJson(event);
    EXPECT_EQ(object["event"], "state");
    EXPECT_EQ(object["time"], "2027-01-01T19:20:03.123Z");
    EXPECT_EQ(object["unit"], "TX");
    EXPECT_EQ(object["keyed"]["protocol"], "rigctl");
    EXPECT_EQ(object["transceiver"]["frequency"], 14074000);
    EXPECT_EQ(object["txTimeout"]["inMs"], 298500);

    const std::optional<control::ServerLine> back = control::ParseServerLine(control::EventLine(event), nullptr);
    ASSERT_TRUE(back && back->event);
    EXPECT_EQ(back->event->station.unit, UnitReport::Tx);
    EXPECT_EQ(back->event->station.port, 16);
    ASSERT_TRUE(back->event->station.keyed);
    EXPECT_EQ(back->event->station.keyed->forMs, 1500);
    ASSERT_TRUE(back->event->station.transceiver);
    EXPECT_EQ(back->event->station.transceiver->frequency, 14074000);
}

TEST(EventLineTest, AnIdleStationHasNullsWhereNothingIsKnown)
{
    // A default Event describes a station of which nothing is known. The members have to be
    // written as null, not left out: object is const, and operator[] on a const json requires the
    // key to exist.
    control::Event event;
    const nlohmann::json object = control::ToJson(event);
    EXPECT_EQ(object["unit"], "unknown");
    EXPECT_TRUE(object["port"].is_null());
    EXPECT_TRUE(object["keyed"].is_null());
    EXPECT_TRUE(object["transceiver"].is_null());
    EXPECT_TRUE(object["txTimeout"].is_null());
}

TEST(EventLineTest, TextThatIsNotUtf8IsReplacedNotThrown)
{
    control::Event event;
    event.kind = control::EventKind::Log;
    // The bytes FF and FE occur nowhere in valid UTF-8, and nlohmann's dump throws on such text by
    // default, so EventLine has to handle them itself. The result must also be a line that parses
    // again.
    event.line = "client sent \xff\xfe";
    std::string line;
    ASSERT_NO_THROW(line = control::EventLine(event));
    EXPECT_TRUE(control::ParseServerLine(line, nullptr));
}

struct ServerLineCase {
    const char* line;
};

class MalformedServerLineTest : public testing::TestWithParam<ServerLineCase> {};

TEST_P(MalformedServerLineTest, IsRefusedWithAReason)
{
    std::string error;
    EXPECT_FALSE(control::ParseServerLine(GetParam().line, &error));
    EXPECT_FALSE(error.empty());
}

// Several numbers are chosen to look valid after a careless conversion. 4294967299 is 2^32 + 3 and
// -4294967293 is -2^32 + 3, so both become port 3 when cut to 32 bits; 3.9 would truncate to 3 and
// true would count as 1. 256 wraps to 0 in a byte, and 18446744073709551615, which is 2^64 - 1,
// turns into -1 as a signed 64-bit number. Each has to be refused, not converted.
INSTANTIATE_TEST_SUITE_P(Lines, MalformedServerLineTest,
                         testing::Values(ServerLineCase{"{}"}, ServerLineCase{"[]"}, ServerLineCase{"RPRT 0"},
                                         ServerLineCase{R"({"answer":"key"})"},
                                         ServerLineCase{R"({"answer":"key","outcome":"maybe"})"},
                                         ServerLineCase{R"({"answer":"key","outcome":"done","port":17})"},
                                         ServerLineCase{R"({"answer":"key","outcome":"done","reply":"RTR"})"},
                                         ServerLineCase{R"({"event":"state","unit":"on"})"},
                                         ServerLineCase{R"({"event":"state"})"},
                                         ServerLineCase{R"({"event":"party"})"},
                                         // Numbers are whole and in range, never truncated or wrapped.
                                         ServerLineCase{R"({"answer":"key","outcome":"done","port":4294967299})"},
                                         ServerLineCase{R"({"answer":"key","outcome":"done","port":3.9})"},
                                         ServerLineCase{R"({"answer":"key","outcome":"done","port":true})"},
                                         ServerLineCase{R"({"answer":"key","outcome":"done","read":1e300})"},
                                         ServerLineCase{R"({"answer":"key","outcome":"done","read":-1})"},
                                         ServerLineCase{R"({"answer":"key","outcome":"done","reply":[1e300]})"},
                                         ServerLineCase{R"({"answer":"key","outcome":"done","reply":[256]})"},
                                         ServerLineCase{R"({"event":"lost","port":-4294967293})"},
                                         ServerLineCase{R"({"event":"state","unit":"TX",)"
                                                        R"("keyed":{"by":"x","protocol":"y","forMs":1e300}})"},
                                         ServerLineCase{R"({"event":"state","unit":"TX",)"
                                                        R"("transceiver":{"ptt":"TX","frequency":14074000.5}})"},
                                         ServerLineCase{R"({"event":"state","unit":"TX",)"
                                                        R"("transceiver":{"ptt":"TX","frequency":18446744073709551615}})"},
                                         ServerLineCase{R"({"event":"state","unit":"TX","txTimeout":{"inMs":"x"}})"}));

// The id is any JSON value, and comes back in the answer as it was sent.
class RequestIdTest : public testing::TestWithParam<const char*> {};

TEST_P(RequestIdTest, IsEchoedAsSent)
{
    const nlohmann::json id = nlohmann::json::parse(GetParam());
    const std::string line = R"({"request":"state","id":)" + id.dump() + "}";
    const std::optional<control::Request> request = control::ParseRequest(line, nullptr);
    ASSERT_TRUE(request) << line;
    EXPECT_EQ(request->id, id);
    control::Answer answer;
    // The other fields keep their defaults, so this also requires a default Answer to produce a
    // line that ParseServerLine accepts.
    answer.id = request->id;
    const std::optional<control::ServerLine> back = control::ParseServerLine(control::AnswerLine(answer), nullptr);
    ASSERT_TRUE(back && back->answer) << control::AnswerLine(answer);
    EXPECT_EQ(back->answer->id, id);
}

// The two long integers are the largest unsigned and the smallest signed 64-bit values. Passing an
// id through a double would round the first up to 2^64, and it would no longer compare equal.
INSTANTIATE_TEST_SUITE_P(Ids, RequestIdTest,
                         testing::Values("null", "0", "-7", "18446744073709551615", "-9223372036854775808", "2.5",
                                         "1e300", "true", "false", R"("w1")", R"("\u00e9\ud83d\ude00")", "[]",
                                         R"([1,"a",null])", "{}", R"({"n":{"m":[1]}})"));

// What a client may send that is not a request is refused with a reason,
// never thrown.
TEST(ParseRequestTest, MalformedInputIsRefusedNotThrown)
{
    // Balanced brackets, nested as deeply as kMaxLine allows without exceeding it. This is valid
    // JSON but an array, not an object, and the depth must not bring the parser down.
    const std::string deep = std::string(control::kMaxLine / 2, '[') + std::string(control::kMaxLine / 2, ']');
    // The NUL is appended as a character because a C string would end there. What precedes it is a
    // complete request, so a parser that stopped at the NUL would wrongly accept the line.
    const std::string afterNul = std::string(R"({"request":"state"})") + '\0' + R"({"request":"key"})";
    // The other lines hold bytes that are not UTF-8, a byte order mark before an object without a
    // request, a number beyond the range of a double, and two requests on one line, where
    // accepting the first would silently drop the second.
    for (const std::string& line : {std::string("{\"request\":\"key\",\"id\":\"\xff\xfe\"}"), afterNul,
                                    std::string("\xef\xbb\xbf{}"), std::string(R"({"request":"key","id":1e999})"),
                                    deep, std::string(R"({"request":"key"}{"request":"unkey"})")}) {
        std::string error;
        std::optional<control::Request> request;
        ASSERT_NO_THROW(request = control::ParseRequest(line, &error)) << line;
        EXPECT_FALSE(request) << line;
        EXPECT_FALSE(error.empty()) << line;
        // The same lines go to the other parser, where only the absence of an exception is
        // checked; the result is ignored.
        ASSERT_NO_THROW(control::ParseServerLine(line, &error)) << line;
    }
}

TEST(UnitFromByteTest, OnlyRAndTAreAState)
{
    EXPECT_EQ(control::UnitFromByte('R'), UnitReport::Rx);
    EXPECT_EQ(control::UnitFromByte('T'), UnitReport::Tx);
    // The list holds plain chars, so '\xff' may be -1 there and becomes 255 on conversion to
    // unsigned char. Lower-case r and t count as Neither, and a failure prints the number because
    // some of these bytes have no visible character.
    for (const unsigned char other : {'r', 't', '\0', '\xff', 'S'})
        EXPECT_EQ(control::UnitFromByte(other), UnitReport::Neither) << int(other);
}

} // namespace
