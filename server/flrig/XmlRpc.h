// flrig's XML-RPC as its clients speak it: a methodCall body read into a
// method name and its parameters, and the methodResponse written back in
// the layout of flrig's own server: one value, or a fault.
//
// Values are what flrig's methods take and give: integers (<i4>, <int>),
// <double>, <boolean>, strings (<string> or bare text in <value>) and
// arrays of values. Anything else in a call, and anything that is not a
// well-formed methodCall, is refused with a reason fit for a fault's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server {

struct XmlRpcValue {
    using Array = std::vector<XmlRpcValue>;

    XmlRpcValue() = default; // the empty string
    explicit XmlRpcValue(std::string text) : data(std::move(text)) {}
    explicit XmlRpcValue(const char* text) : data(std::string(text)) {}
    explicit XmlRpcValue(std::int32_t number) : data(number) {}
    explicit XmlRpcValue(double number) : data(number) {}
    explicit XmlRpcValue(bool truth) : data(truth) {}
    explicit XmlRpcValue(Array items) : data(std::move(items)) {}

    const std::string* AsString() const { return std::get_if<std::string>(&data); }
    const std::int32_t* AsInt() const { return std::get_if<std::int32_t>(&data); }
    const double* AsDouble() const { return std::get_if<double>(&data); }
    const bool* AsBool() const { return std::get_if<bool>(&data); }
    const Array* AsArray() const { return std::get_if<Array>(&data); }

    bool operator==(const XmlRpcValue&) const = default;

    std::variant<std::string, std::int32_t, double, bool, Array> data;
};

struct XmlRpcCall {
    std::string method;
    std::vector<XmlRpcValue> params;
};

// The faultCode of every fault, as flrig's server sends it.
inline constexpr std::int32_t kXmlRpcFaultCode = -1;

// Arrays nested deeper than this in a call are refused.
inline constexpr int kXmlRpcMaxDepth = 16;

// Reads a methodCall. Hamlib's line <?clientid="hamlib(N)"?> before the
// call is a processing instruction and passes. On a body that is no
// methodCall of the values above, returns nothing and says why in *error
// (printable ASCII, without the input's bytes beyond a short excerpt).
std::optional<XmlRpcCall> ParseXmlRpcCall(std::string_view body, std::string* error);

// A methodResponse carrying one value, laid out as flrig's server does:
// "<?xml version="1.0"?>\r\n<methodResponse><params><param>\r\n\t<value>
// ...</value>\r\n</param></params></methodResponse>\r\n".
std::string FormatXmlRpcResponse(const XmlRpcValue& value);

// A methodResponse carrying a fault: faultCode kXmlRpcFaultCode and the
// text as faultString.
std::string FormatXmlRpcFault(std::string_view text);

// The text as XML character data: markup characters escaped, and every
// byte outside printable ASCII replaced by '?', so that whatever a client
// or an upstream sent, the response stays well-formed.
std::string XmlRpcText(std::string_view text);

} // namespace server
