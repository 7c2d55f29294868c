/*
 * Checks that a request body becomes a method name with typed parameters, or a refusal with a
 * reason, and that values and faults are written back in exact bytes. Tables drive the parsing,
 * refusing and formatting tests, with small builders that wrap a fragment in the XML around it.
 * Separate tests walk the deepest nesting allowed, compare a fault with its known text and length,
 * and read all byte values back through pugixml. The tests share just constant tables and
 * builders, so they need no order among themselves.
 */
#include "server/flrig/XmlRpc.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

using server::XmlRpcCall;
using server::XmlRpcValue;
using Array = XmlRpcValue::Array;

// Hamlib 4.5.4's request, byte for byte.
constexpr const char* kHamlibGetVersion = "<?xml version=\"1.0\"?>\r\n"
                                          "<?clientid=\"hamlib(32430)\"?>\r\n"
                                          "<methodCall><methodName>main.get_version</methodName>\r\n"
                                          "</methodCall>\r\n";

// Both arguments go in unescaped, so a case can pass broken or unexpected markup on purpose. With
// empty params the call has no params element at all.
std::string Call(const std::string& method, const std::string& params)
{
    return "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>" + method + "</methodName>\r\n" + params +
           "</methodCall>\r\n";
}

// The fragment goes in as it stands, so two value elements passed together end up inside one
// param, which a refusal case needs.
std::string OneParam(const std::string& value)
{
    return "<params><param>" + value + "</param></params>";
}

// Built from the inside out: depth 0 is the bare i4 and depth 2 is an array holding an array
// holding 1. It serves on both sides of the depth limit.
std::string Nested(int depth)
{
    std::string value = "<value><i4>1</i4></value>";
    for (int i = 0; i < depth; ++i)
        value = "<value><array><data>" + value + "</data></array></value>";
    return value;
}

struct ParseCase {
    const char* situation;
    std::string body;
    XmlRpcCall expected;
};
TESTSUPPORT_PRINTS_SITUATION(ParseCase)

class ParsesCall : public testing::TestWithParam<ParseCase> {};

TEST_P(ParsesCall, IntoMethodAndParams)
{
    std::string error;
    const std::optional<XmlRpcCall> call = server::ParseXmlRpcCall(GetParam().body, &error);
    // ASSERT, not EXPECT, because the next lines read through the optional, which is undefined
    // when it is empty.
    ASSERT_TRUE(call.has_value()) << error;
    EXPECT_EQ(call->method, GetParam().expected.method);
    EXPECT_EQ(call->params, GetParam().expected.params);
}

// Blanks count differently by place: an int of ' -42 ' and a method name of ' rig.set_vfo ' lose
// them, while a bare value of two blanks keeps both. A value without a type element is a string,
// so an empty one is the empty string and no error. Missing and empty params both give an empty
// list.
const ParseCase kParsed[] = {
    {"hamlib with its clientid line", kHamlibGetVersion, {"main.get_version", {}}},
    {"fldigi set ptt",
     "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>rig.set_ptt</methodName>\r\n"
     "<params><param><value><i4>1</i4></value></param></params></methodCall>\r\n",
     {"rig.set_ptt", {XmlRpcValue(1)}}},
    {"int tag with sign and blanks", Call("m", OneParam("<value><int> -42 </int></value>")), {"m", {XmlRpcValue(-42)}}},
    {"plus sign", Call("m", OneParam("<value><i4>+7</i4></value>")), {"m", {XmlRpcValue(7)}}},
    {"largest i4", Call("m", OneParam("<value><i4>2147483647</i4></value>")), {"m", {XmlRpcValue(2147483647)}}},
    {"hamlib frequency double", Call("rig.set_vfoA", OneParam("<value><double>14074000</double></value>")),
     {"rig.set_vfoA", {XmlRpcValue(14074000.0)}}},
    {"fractional double", Call("m", OneParam("<value><double>-0.25</double></value>")), {"m", {XmlRpcValue(-0.25)}}},
    {"booleans", Call("m", "<params><param><value><boolean>1</boolean></value></param>"
                            "<param><value><boolean>0</boolean></value></param></params>"),
     {"m", {XmlRpcValue(true), XmlRpcValue(false)}}},
    {"bare string", Call("rig.set_modeA", OneParam("<value>USB</value>")), {"rig.set_modeA", {XmlRpcValue("USB")}}},
    {"string tag with entities", Call("m", OneParam("<value><string>a&amp;b&lt;c&#65;</string></value>")),
     {"m", {XmlRpcValue("a&b<cA")}}},
    {"cdata string", Call("m", OneParam("<value><string><![CDATA[<x>]]></string></value>")),
     {"m", {XmlRpcValue("<x>")}}},
    {"empty value is the empty string", Call("m", OneParam("<value></value>")), {"m", {XmlRpcValue("")}}},
    {"empty string tag", Call("m", OneParam("<value><string/></value>")), {"m", {XmlRpcValue("")}}},
    {"blank bare string kept", Call("m", OneParam("<value>  </value>")), {"m", {XmlRpcValue("  ")}}},
    {"nested arrays",
     Call("m", OneParam("<value><array><data><value><array><data><value><i4>1</i4></value><value>a</value>"
                        "</data></array></value><value><array><data/></array></value></data></array></value>")),
     {"m", {XmlRpcValue(Array{XmlRpcValue(Array{XmlRpcValue(1), XmlRpcValue("a")}), XmlRpcValue(Array{})})}}},
    {"pretty printed with blanks between elements",
     "<?xml version='1.0'?>\n<methodCall>\n  <methodName> rig.set_vfo </methodName>\n  <params>\n    <param>\n"
     "      <value><double>7074000.0</double></value>\n    </param>\n  </params>\n</methodCall>\n",
     {"rig.set_vfo", {XmlRpcValue(7074000.0)}}},
    {"empty params", Call("rig.get_ptt", "<params></params>"), {"rig.get_ptt", {}}},
    {"no xml declaration", "<methodCall><methodName>rig.get_ptt</methodName></methodCall>", {"rig.get_ptt", {}}},
};
INSTANTIATE_TEST_SUITE_P(XmlRpc, ParsesCall, testing::ValuesIn(kParsed), testsupport::SituationName{});

TEST(XmlRpc, DeepestNestingKeepsEveryLevel)
{
    std::string error;
    // The depth comes from the parser's own constant, so this stays on the edge if the limit
    // changes; the refusal table has the case one level deeper.
    const auto call = server::ParseXmlRpcCall(Call("m", OneParam(Nested(server::kXmlRpcMaxDepth))), &error);
    ASSERT_TRUE(call.has_value()) << error;
    ASSERT_EQ(call->params.size(), 1u);
    const XmlRpcValue* value = &call->params.front();
    int depth = 0;
    while (value->AsArray()) {
        // Guards front(), which is undefined on an empty vector, and shows that no level gained an
        // element.
        ASSERT_EQ(value->AsArray()->size(), 1u);
        value = &value->AsArray()->front();
        ++depth;
    }
    // Counting the levels is what catches a parser that flattens arrays: the innermost value alone
    // would still be 1.
    EXPECT_EQ(depth, server::kXmlRpcMaxDepth);
    EXPECT_EQ(*value, XmlRpcValue(1));
}

struct RefuseCase {
    const char* situation;
    // A std::string because the NUL case has a zero byte in the middle, where a plain C string
    // would end.
    std::string body;
    const char* reason; // a part of the error text
};
TESTSUPPORT_PRINTS_SITUATION(RefuseCase)

class RefusesCall : public testing::TestWithParam<RefuseCase> {};

TEST_P(RefusesCall, SayingWhy)
{
    std::string error;
    const std::optional<XmlRpcCall> call = server::ParseXmlRpcCall(GetParam().body, &error);
    EXPECT_FALSE(call.has_value());
    // Matches a part, so the wording around it may change. An empty error fails too, as no row has
    // an empty reason.
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
    // The error can quote the client's bytes, so it has to stay within 0x20 to 0x7E. A byte of
    // 0x80 or more fails whether char is signed, where it is negative, or unsigned, where it is
    // too large.
    for (const char ch : error)
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(static_cast<unsigned char>(ch)) << " in " << error;
}

// Some rows sit just past one that parses: 2147483648 is one over the largest i4. The NUL row
// gives its length by hand, 12 + 12 + 1 + 1 + 13 + 13 = 52 bytes, because the string would
// otherwise end at the NUL. 1e999 is written correctly but is too large for a double. In the
// control byte row, bytes 01 and 1B become a question mark each and the printable rest is kept.
const RefuseCase kRefused[] = {
    {"empty body", "", "not XML"},
    {"plain text", "T 1\n", "not XML"},
    {"unclosed element", "<methodCall><methodName>rig.get_ptt</methodName>", "not XML"},
    {"mismatched tags", "<methodCall><methodName>x</methodCall></methodName>", "not XML"},
    {"nul byte", std::string("<methodCall><methodName>x\0</methodName></methodCall>", 52), "NUL"},
    {"a response instead of a call", "<methodResponse><params/></methodResponse>", "instead of <methodCall>"},
    {"two root elements", "<methodCall><methodName>x</methodName></methodCall><methodCall/>", "more than one root"},
    {"no method name", Call("", ""), "no method name"},
    {"blank method name", "<methodCall><methodName> \n</methodName></methodCall>", "no method name"},
    {"method name missing", "<methodCall><params/></methodCall>", "no method name"},
    {"method name twice", "<methodCall><methodName>a</methodName><methodName>b</methodName></methodCall>",
     "<methodName> twice"},
    {"element in method name", "<methodCall><methodName>a<b/></methodName></methodCall>", "<methodName> holds <b>"},
    {"stray element in call", "<methodCall><methodName>a</methodName><foo/></methodCall>", "holds <foo>"},
    {"text in call", "<methodCall>T 1<methodName>a</methodName></methodCall>", "text 'T 1'"},
    {"param without value", Call("m", "<params><param></param></params>"), "without one <value>"},
    {"param with two values", Call("m", OneParam("<value>a</value><value>b</value>")), "without one <value>"},
    {"stray element in params", Call("m", "<params><value>a</value></params>"), "<params> holds <value>"},
    {"two types in a value", Call("m", OneParam("<value><i4>1</i4><i4>2</i4></value>")), "holds 2 elements"},
    {"text beside a type", Call("m", OneParam("<value>x<i4>1</i4></value>")), "text 'x'"},
    {"letters as i4", Call("m", OneParam("<value><i4>one</i4></value>")), "bad <i4> 'one'"},
    {"i4 over 32 bits", Call("m", OneParam("<value><i4>2147483648</i4></value>")), "bad <i4>"},
    {"i4 with a fraction", Call("m", OneParam("<value><i4>1.5</i4></value>")), "bad <i4>"},
    {"empty i4", Call("m", OneParam("<value><i4></i4></value>")), "bad <i4>"},
    {"double not a number", Call("m", OneParam("<value><double>nan</double></value>")), "bad <double>"},
    {"double infinite", Call("m", OneParam("<value><double>1e999</double></value>")), "bad <double>"},
    {"boolean two", Call("m", OneParam("<value><boolean>2</boolean></value>")), "bad <boolean>"},
    {"struct", Call("m", OneParam("<value><struct><member><name>a</name><value>1</value></member></struct></value>")),
     "<struct> is not a value type"},
    {"base64", Call("m", OneParam("<value><base64>AAAA</base64></value>")), "<base64> is not a value type"},
    {"array without data", Call("m", OneParam("<value><array></array></value>")), "without one <data>"},
    {"data holding no value", Call("m", OneParam("<value><array><data><i4>1</i4></data></array></value>")),
     "<data> holds <i4>"},
    {"arrays nested too deep", Call("m", OneParam(Nested(server::kXmlRpcMaxDepth + 1))), "nested deeper"},
    {"control bytes in a bad value", Call("m", OneParam("<value><i4>\x01\x1b[2J</i4></value>")), "bad <i4> '?\?[2J'"},
    {"long bad value cut short", Call("m", OneParam("<value><i4>" + std::string(500, 'x') + "</i4></value>")),
     "xxx...'"},
};
INSTANTIATE_TEST_SUITE_P(XmlRpc, RefusesCall, testing::ValuesIn(kRefused), testsupport::SituationName{});

// The value goes in as it is, so a case must pass it already escaped.
std::string Response(const std::string& value)
{
    return "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param>\r\n\t" + value +
           "\r\n</param></params></methodResponse>\r\n";
}

struct FormatCase {
    const char* situation;
    XmlRpcValue value;
    std::string expected;
};
TESTSUPPORT_PRINTS_SITUATION(FormatCase)

class FormatsResponse : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatsResponse, InFlrigsLayout)
{
    EXPECT_EQ(server::FormatXmlRpcResponse(GetParam().value), GetParam().expected);
}

// The first four are flrig 1.4.7's answers, byte for byte.
const FormatCase kFormatted[] = {
    {"string", XmlRpcValue("USB"), Response("<value>USB</value>")},
    {"empty string", XmlRpcValue(""), Response("<value></value>")},
    {"i4", XmlRpcValue(0), Response("<value><i4>0</i4></value>")},
    {"array of strings", XmlRpcValue(Array{XmlRpcValue("NONE"), XmlRpcValue("")}),
     Response("<value><array><data><value>NONE</value><value></value></data></array></value>")},
    {"negative i4", XmlRpcValue(-11), Response("<value><i4>-11</i4></value>")},
    {"double without exponent", XmlRpcValue(1.5e10), Response("<value><double>15000000000</double></value>")},
    {"fractional double", XmlRpcValue(0.125), Response("<value><double>0.125</double></value>")},
    {"boolean", XmlRpcValue(true), Response("<value><boolean>1</boolean></value>")},
    {"nested array", XmlRpcValue(Array{XmlRpcValue(Array{XmlRpcValue(1)}), XmlRpcValue(Array{})}),
     Response("<value><array><data><value><array><data><value><i4>1</i4></value></data></array></value>"
              "<value><array><data></data></array></value></data></array></value>")},
    {"markup escaped", XmlRpcValue("a<b>&c"), Response("<value>a&lt;b&gt;&amp;c</value>")},
    {"unprintable bytes replaced", XmlRpcValue("T\r\n\x01\xC3\xA9"),
     Response("<value>T" + std::string(5, '?') + "</value>")},
};
// Bytes are replaced one by one, not by character: in the last row CR, LF, 01, C3 and A9 follow
// the T and give five question marks, although C3 A9 is one UTF-8 letter. 1.5e10 has to come out
// as 15000000000, and an empty array keeps its data element.
INSTANTIATE_TEST_SUITE_P(XmlRpc, FormatsResponse, testing::ValuesIn(kFormatted), testsupport::SituationName{});

TEST(XmlRpc, FaultIsFlrigsByteForByte)
{
    // The message is 32 bytes and the frame around it 231, which gives the 263 checked below.
    const std::string fault = server::FormatXmlRpcFault("rig.set_bwA: unknown method name");
    EXPECT_EQ(fault, "<?xml version=\"1.0\"?>\r\n<methodResponse><fault>\r\n"
                     "\t<value><struct><member><name>faultCode</name><value><i4>-1</i4></value></member>"
                     "<member><name>faultString</name><value>rig.set_bwA: unknown method name</value></member>"
                     "</struct></value>\r\n</fault></methodResponse>\r\n");
    EXPECT_EQ(fault.size(), 263u); // flrig's Content-length for it
}

// Whatever a text holds, the response reads back as XML with the text's
// printable part intact.
TEST(XmlRpc, EveryByteLeavesTheResponseWellFormed)
{
    // Starts with a zero byte, so the text has to travel by its length; code that stopped at the
    // first NUL would lose all of it.
    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += static_cast<char>(b);
    for (const std::string& body : {server::FormatXmlRpcResponse(XmlRpcValue(everyByte)),
                                    server::FormatXmlRpcFault(everyByte)}) {
        pugi::xml_document document;
        const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
        ASSERT_TRUE(parsed) << parsed.description();
        // Picks a value without child elements. In the fault that leaves the faultString, since
        // the outer value holds a struct and the code's value an i4; in the response there is one
        // value anyway.
        const pugi::xpath_node text = document.select_node("//value[not(*)][last()]");
        ASSERT_TRUE(text);
        const std::string read = text.node().child_value();
        // One character for each byte put in: an escaped character is a single one again after
        // parsing, and a replaced byte is one question mark. This also keeps the index below
        // inside the string.
        ASSERT_EQ(read.size(), 256u);
        for (int b = 0; b < 256; ++b)
            EXPECT_EQ(read[static_cast<std::size_t>(b)], (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?') << b;
    }
}

} // namespace
