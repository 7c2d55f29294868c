/*
 * Turns the body of an XML-RPC request into a method name with typed values, and writes a value or
 * a fault back as a response. Reading goes down the pugixml tree, one function for each level from
 * methodCall to the single typed element, and the first function to fail fills *error and ends the
 * whole parse. Writing appends to one string, visiting the value's variant and recursing into
 * arrays. Client text reaches error messages as a short printable excerpt, and strings and fault
 * texts are escaped on the way out.
 */
#include "server/flrig/XmlRpc.h"

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "server/app/Text.h"

namespace server {

namespace {

constexpr std::size_t kExcerpt = 32;

// A short, printable piece of client input for an error text.
std::string Excerpt(std::string_view text)
{
    std::string out;
    for (const char ch : text.substr(0, kExcerpt)) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out += (c >= 0x20 && c < 0x7F) ? ch : '?';
    }
    if (text.size() > kExcerpt)
        out += "...";
    return "'" + out + "'";
}

std::string_view Trimmed(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    // An all-blank text must leave here, since substr would throw on npos. The result is a view
    // into the caller's text, so it must not outlive it.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool IsText(const pugi::xml_node& node)
{
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

bool IsBlank(std::string_view text)
{
    return Trimmed(text).empty();
}

// The character data of an element that holds nothing else.
bool TextOf(const pugi::xml_node& element, std::string* text, std::string* error)
{
    text->clear();
    // The text can come in several nodes, such as plain text beside a CDATA section, so the pieces
    // are joined.
    for (const pugi::xml_node& child : element.children()) {
        if (!IsText(child)) {
            *error = std::string("<") + element.name() + "> holds <" + child.name() + ">";
            return false;
        }
        *text += child.value();
    }
    return true;
}

// The element children of a node, which must have no text of its own
// beside them (blanks aside).
bool ElementsOf(const pugi::xml_node& node, std::vector<pugi::xml_node>* elements, std::string* error)
{
    elements->clear();
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_element)
            elements->push_back(child);
        else if (IsText(child) && !IsBlank(child.value())) {
            *error = std::string("text ") + Excerpt(child.value()) + " in <" + node.name() + ">";
            return false;
        }
    }
    return true;
}

// Reads the whole text or fails: "14.5x" stops before the end and is refused, as are "inf" and
// "nan", which from_chars itself accepts. The blanks and the '+' go first because from_chars takes
// neither, so " +7.5 " reads as 7.5. *number may have been written even on failure; use it only
// after true.
bool ParseDouble(std::string_view text, double* number)
{
    text = Trimmed(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, *number, std::chars_format::general);
    return ec == std::errc() && at == end && !text.empty() && std::isfinite(*number);
}

// Declared ahead because the parsers recurse: an array's items are values, and a value may hold an
// array.
bool ParseValue(const pugi::xml_node& value, int depth, XmlRpcValue* out, std::string* error);

bool ParseArray(const pugi::xml_node& array, int depth, XmlRpcValue* out, std::string* error)
{
    // A parameter's own value has depth 0 and each array adds one, so 16 nested arrays (depths 0
    // to 15) pass and a seventeenth is refused. This bounds the recursion, whose depth the
    // client's input decides.
    if (depth >= kXmlRpcMaxDepth) {
        *error = "arrays nested deeper than " + std::to_string(kXmlRpcMaxDepth);
        return false;
    }
    std::vector<pugi::xml_node> elements;
    if (!ElementsOf(array, &elements, error))
        return false;
    if (elements.size() != 1 || std::strcmp(elements.front().name(), "data") != 0) {
        *error = "<array> without one <data>";
        return false;
    }
    std::vector<pugi::xml_node> values;
    if (!ElementsOf(elements.front(), &values, error))
        return false;
    XmlRpcValue::Array items;
    items.reserve(values.size());
    for (const pugi::xml_node& value : values) {
        if (std::strcmp(value.name(), "value") != 0) {
            *error = std::string("<data> holds <") + value.name() + ">";
            return false;
        }
        // The item is built in place. The pointer to it stays good during the recursion, because
        // nested calls fill vectors of their own and never grow this one.
        items.emplace_back();
        if (!ParseValue(value, depth + 1, &items.back(), error))
            return false;
    }
    *out = XmlRpcValue(std::move(items));
    return true;
}

bool ParseTyped(const pugi::xml_node& typed, int depth, XmlRpcValue* out, std::string* error)
{
    const std::string_view type = typed.name();
    if (type == "array")
        return ParseArray(typed, depth, out, error);
    if (type != "string" && type != "i4" && type != "int" && type != "double" && type != "boolean") {
        *error = "<" + std::string(type) + "> is not a value type flrig takes";
        return false;
    }
    std::string text;
    if (!TextOf(typed, &text, error))
        return false;
    // Strings keep their blanks, unlike the numbers and booleans below, which are trimmed before
    // they are read.
    if (type == "string") {
        *out = XmlRpcValue(std::move(text));
        return true;
    }
    // A number or boolean that cannot be read falls out of its branch to the shared "bad <type>"
    // error at the end.
    if (type == "i4" || type == "int") {
        // XML-RPC's integer: 32 bits, white space around it and a leading
        // '+' allowed, which the shared parser does not take.
        std::string_view digits = Trimmed(text);
        if (digits.starts_with('+'))
            digits.remove_prefix(1);
        if (const std::optional<std::int32_t> number = ParseInteger<std::int32_t>(digits)) {
            *out = XmlRpcValue(*number);
            return true;
        }
    } else if (type == "double") {
        double number = 0;
        if (ParseDouble(text, &number)) {
            *out = XmlRpcValue(number);
            return true;
        }
    } else {
        const std::string_view word = Trimmed(text);
        if (word == "1" || word == "0" || word == "true" || word == "false") {
            *out = XmlRpcValue(word == "1" || word == "true");
            return true;
        }
    }
    *error = "bad <" + std::string(type) + "> " + Excerpt(text);
    return false;
}

bool ParseValue(const pugi::xml_node& value, int depth, XmlRpcValue* out, std::string* error)
{
    std::vector<pugi::xml_node> elements;
    // This first pass only asks whether there is an element at all. Without one the value is a
    // bare string: <value>USB</value> gives "USB", and an empty <value/> gives the empty string.
    for (const pugi::xml_node& child : value.children())
        if (child.type() == pugi::node_element)
            elements.push_back(child);
    if (elements.empty()) {
        std::string text;
        if (!TextOf(value, &text, error))
            return false;
        *out = XmlRpcValue(std::move(text));
        return true;
    }
    // Collects the elements again, this time refusing text beside them: <value>a<i4>5</i4></value>
    // fails, while blanks around the <i4> pass.
    if (!ElementsOf(value, &elements, error))
        return false;
    if (elements.size() != 1) {
        *error = "<value> holds " + std::to_string(elements.size()) + " elements";
        return false;
    }
    return ParseTyped(elements.front(), depth, out, error);
}

bool ParseParams(const pugi::xml_node& params, std::vector<XmlRpcValue>* out, std::string* error)
{
    std::vector<pugi::xml_node> elements;
    if (!ElementsOf(params, &elements, error))
        return false;
    for (const pugi::xml_node& param : elements) {
        if (std::strcmp(param.name(), "param") != 0) {
            *error = std::string("<params> holds <") + param.name() + ">";
            return false;
        }
        std::vector<pugi::xml_node> values;
        if (!ElementsOf(param, &values, error))
            return false;
        if (values.size() != 1 || std::strcmp(values.front().name(), "value") != 0) {
            *error = "<param> without one <value>";
            return false;
        }
        // Parameters keep the order of the call. After a failure *out holds those read so far,
        // which ParseXmlRpcCall discards together with the call.
        out->emplace_back();
        if (!ParseValue(values.front(), 0, &out->back(), error))
            return false;
    }
    return true;
}

bool ParseMethodCall(const pugi::xml_node& call, XmlRpcCall* out, std::string* error)
{
    std::vector<pugi::xml_node> elements;
    if (!ElementsOf(call, &elements, error))
        return false;
    // The flags, not the contents, tell whether an element was seen, so a second <methodName> is
    // refused even when the first was blank. The two elements may come in either order, and
    // <params> may be left out, which leaves the parameters empty.
    bool named = false;
    bool hasParams = false;
    for (const pugi::xml_node& element : elements) {
        const std::string_view name = element.name();
        if (name == "methodName" && !named) {
            std::string text;
            if (!TextOf(element, &text, error))
                return false;
            out->method = std::string(Trimmed(text));
            named = true;
        } else if (name == "params" && !hasParams) {
            if (!ParseParams(element, &out->params, error))
                return false;
            hasParams = true;
        } else {
            const bool again = (name == "methodName" && named) || (name == "params" && hasParams);
            *error = "<methodCall> holds <" + std::string(name) + ">" + (again ? " twice" : "");
            return false;
        }
    }
    // Catches both a missing <methodName> and one holding only blanks.
    if (out->method.empty()) {
        *error = "no method name";
        return false;
    }
    return true;
}

void AppendValue(const XmlRpcValue& value, std::string* out);

// Has one overload for each type in XmlRpcValue's variant. Each matches its type exactly, so a
// bool is written as <boolean> and not converted to a number.
struct ValueWriter {
    std::string* out;

    void operator()(const std::string& text) const { *out += "<value>" + XmlRpcText(text) + "</value>"; }
    void operator()(std::int32_t number) const { *out += "<value><i4>" + std::to_string(number) + "</i4></value>"; }
    // The buffer must hold the longest fixed notation of a double: about 310 characters for the
    // largest values and under 330 for the tiniest, with their leading zeros. A whole number gets
    // no decimal point: 14074000.0 becomes "14074000".
    void operator()(double number) const
    {
        // Fixed notation, as XML-RPC has no exponent; shortest that reads back.
        char digits[400];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed);
        // Infinity and NaN have no form in XML-RPC and are written as 0.
        const std::string text = ec == std::errc() && std::isfinite(number) ? std::string(digits, end) : "0";
        *out += "<value><double>" + text + "</double></value>";
    }
    void operator()(bool truth) const
    {
        *out += std::string("<value><boolean>") + (truth ? "1" : "0") + "</boolean></value>";
    }
    void operator()(const XmlRpcValue::Array& items) const
    {
        *out += "<value><array><data>";
        for (const XmlRpcValue& item : items)
            AppendValue(item, out);
        *out += "</data></array></value>";
    }
};

void AppendValue(const XmlRpcValue& value, std::string* out)
{
    std::visit(ValueWriter{out}, value.data);
}

constexpr std::string_view kHead = "<?xml version=\"1.0\"?>\r\n<methodResponse>";
constexpr std::string_view kTail = "</methodResponse>\r\n";

} // namespace

std::optional<XmlRpcCall> ParseXmlRpcCall(std::string_view body, std::string* error)
{
    // pugixml hands out names and text as NUL-terminated strings, so a NUL inside the body could
    // silently cut a value short.
    if (body.find('\0') != std::string_view::npos) {
        *error = "NUL byte in the body";
        return std::nullopt;
    }
    // Processing instructions (Hamlib's <?clientid=...?> among them) are
    // skipped; DOCTYPE declarations are skipped too, their entities never
    // expanded.
    pugi::xml_document document;
    // Blank text is kept only where it is an element's sole content, so <value> </value> gives one
    // space while the line breaks between elements vanish. The encoding is fixed to UTF-8 so that
    // pugixml does not guess it from the first bytes.
    const pugi::xml_parse_result parsed =
        document.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                             pugi::encoding_utf8);
    if (!parsed) {
        *error = std::string("not XML: ") + parsed.description() + " at byte " + std::to_string(parsed.offset);
        return std::nullopt;
    }
    std::vector<pugi::xml_node> roots;
    if (!ElementsOf(document, &roots, error))
        return std::nullopt;
    // pugixml itself accepts several root elements, so their number is checked here.
    if (roots.size() != 1 || std::strcmp(roots.front().name(), "methodCall") != 0) {
        if (roots.empty())
            *error = "no <methodCall>";
        else if (roots.size() > 1)
            *error = "more than one root element";
        else
            *error = "<" + std::string(roots.front().name()) + "> instead of <methodCall>";
        return std::nullopt;
    }
    XmlRpcCall call;
    if (!ParseMethodCall(roots.front(), &call, error))
        return std::nullopt;
    // The nodes are only handles into `document`, which ends with this function; the call holds
    // its own copies of the text.
    return call;
}

std::string FormatXmlRpcResponse(const XmlRpcValue& value)
{
    std::string out(kHead);
    out += "<params><param>\r\n\t";
    AppendValue(value, &out);
    out += "\r\n</param></params>";
    out += kTail;
    return out;
}

// The struct is spelled out here because XmlRpcValue has no struct type for AppendValue to write.
std::string FormatXmlRpcFault(std::string_view text)
{
    std::string out(kHead);
    out += "<fault>\r\n\t<value><struct><member><name>faultCode</name><value><i4>";
    out += std::to_string(kXmlRpcFaultCode);
    out += "</i4></value></member><member><name>faultString</name><value>";
    out += XmlRpcText(text);
    out += "</value></member></struct></value>\r\n</fault>";
    out += kTail;
    return out;
}

std::string XmlRpcText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Each input byte is looked at once, so the '&' of an entity just written is not escaped
    // again. Quotes stay as they are, which suits element text but not attribute values. Tabs and
    // line breaks fall under the '?' rule too: "A&B" and a newline become "A&amp;B?".
    for (const char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: {
            const unsigned char c = static_cast<unsigned char>(ch);
            out += (c >= 0x20 && c < 0x7F) ? ch : '?';
        }
        }
    }
    return out;
}

} // namespace server
