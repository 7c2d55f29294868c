#include "server/flrig/FlrigMethods.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/station/Modes.h"

namespace server {

namespace {

namespace rprt = rigctl::rprt;

// Hamlib's backend takes 1.3.54 or later for the calls it makes.
constexpr const char* kFlrigVersion = "1.4.7";
// Never empty: Hamlib asks again four times for an empty name.
constexpr const char* kTransceiverName = "zorvaned";
// fldigi sets its own CW speed from this on every poll.
constexpr std::int32_t kCwSpeedWpm = 20;
constexpr std::size_t kEchoedNameLength = 64;
constexpr double kHighestFrequencyHz = 1e12;

// The passbands of those modes, for rig.get_bws's one bandwidth control.
constexpr std::string_view kBandwidths[] = {"50", "500", "1800", "2400", "3000", "8000", "10000", "15000"};

// flrig's name of the station's mode, or the name as it came.
std::string_view FlrigModeName(std::string_view rigctlName)
{
    const Mode* mode = RigctlMode(rigctlName);
    return mode ? mode->flrig : rigctlName;
}

// One call on its way, kept alive until it is answered.
struct Pending {
    std::string method;
    std::vector<XmlRpcValue> params;
    Client client;
    FlrigMethods::Reply reply;
    Station* station;
    std::string_view what; // what the method reads or sets ("transmit state")
    bool isSet;

    void Answer(XmlRpcValue value) const { reply(FormatXmlRpcResponse(value)); }

    // The word "unknown" in every such fault is what Hamlib's backend looks
    // for (see the header).
    void Failed(std::string_view why) const
    {
        const std::string outcome = isSet ? " not set, treat it as unknown" : " unknown";
        reply(FormatXmlRpcFault(method + ": " + std::string(why) + "; " + std::string(what) + outcome));
    }
};
using PendingPtr = std::shared_ptr<const Pending>;

std::string RprtText(int code)
{
    const char* reason = "error";
    switch (code) {
    case rprt::kInvalid: reason = "invalid argument"; break;
    case rprt::kNotImplemented: reason = "not implemented"; break;
    case rprt::kTimeout: reason = "timed out"; break;
    case rprt::kIo: reason = "input/output error: no unit or transceiver"; break;
    case rprt::kProtocol: reason = "protocol error"; break;
    case rprt::kRejected: reason = "rejected: the unit reported another state"; break;
    case rprt::kNotAvailable: reason = "not available"; break;
    default: break;
    }
    return "RPRT " + std::to_string(code) + " (" + reason + ")";
}

bool ParseNumber(std::string_view text, double* number)
{
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, *number, std::chars_format::general);
    return ec == std::errc() && at == end && !text.empty() && std::isfinite(*number);
}

std::string Quoted(std::string_view text)
{
    constexpr std::size_t kLongest = 32;
    return "'" + std::string(text.substr(0, kLongest)) + (text.size() > kLongest ? "...'" : "'");
}

// What a station's answer says. Passed through from the transceiver's own
// rigctld, it is in the normal form: a get's values one a line, or one
// "RPRT n" line (a set's answer, or an error).
struct Reading {
    int rprt = rprt::kOk;
    std::vector<std::string> values;
};

Reading Read(const rigctl::Answer& answer)
{
    Reading reading;
    if (!answer.raw) {
        reading.rprt = answer.rprt;
        for (const rigctl::Value& value : answer.values)
            reading.values.push_back(value.text);
        return reading;
    }
    std::string_view rest = *answer.raw;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Its "RPRT" line ends the answer; one without a code that fits an
        // int is a protocol error.
        if (line.starts_with("RPRT ")) {
            reading.rprt = rigctl::ReadRprt(line).value_or(rprt::kProtocol);
            return reading;
        }
        reading.values.emplace_back(line);
    }
    if (reading.values.empty())
        reading.rprt = rprt::kProtocol;
    return reading;
}

rigctl::Request MakeRequest(std::string name, bool isSet, std::string line, std::vector<std::string> args = {})
{
    rigctl::Request request;
    request.line = std::move(line);
    request.name = std::move(name);
    request.known = true;
    request.isSet = isSet;
    request.args = std::move(args);
    return request;
}

using Values = std::vector<std::string>;
using Then = void (*)(const PendingPtr& call, const Values& values);

// Hands the request to the station; on RPRT 0 goes on with `then`, else
// faults.
void Ask(const PendingPtr& call, const rigctl::Request& request, Then then)
{
    call->station->Handle(request, call->client, [call, then](rigctl::Answer answer) {
        const Reading reading = Read(answer);
        if (reading.rprt != rprt::kOk)
            return call->Failed(RprtText(reading.rprt));
        then(call, reading.values);
    });
}

// The first value of a get's answer as an integer, or a fault.
bool IntValue(const PendingPtr& call, const Values& values, std::int32_t* number)
{
    const std::optional<std::int32_t> parsed =
        values.empty() ? std::nullopt : ParseInteger<std::int32_t>(values.front());
    if (!parsed) {
        call->Failed("the station answered " + Quoted(values.empty() ? "" : values.front()) + ", not a number");
        return false;
    }
    *number = *parsed;
    return true;
}

void AnswerDone(const PendingPtr& call, const Values&)
{
    call->Answer(XmlRpcValue(std::int32_t{0}));
}

// The single parameter of a set, when it is there and of a type it takes.
const XmlRpcValue* OnlyParam(const PendingPtr& call)
{
    return call->params.size() == 1 ? &call->params.front() : nullptr;
}

// ---- answered here

void GetVersion(const PendingPtr& call) { call->Answer(XmlRpcValue(kFlrigVersion)); }
void GetTransceiver(const PendingPtr& call) { call->Answer(XmlRpcValue(kTransceiverName)); }
// One VFO: A.
void GetVfoInUse(const PendingPtr& call) { call->Answer(XmlRpcValue("A")); }
// No meters: the S-meter and power meter read 0 (as strings, which fldigi
// reads them as) on a scale of 1.
void GetMeterScale(const PendingPtr& call) { call->Answer(XmlRpcValue(std::int32_t{1})); }
void GetMeter(const PendingPtr& call) { call->Answer(XmlRpcValue("0")); }
void GetNotch(const PendingPtr& call) { call->Answer(XmlRpcValue(std::int32_t{0})); }
void GetCwSpeed(const PendingPtr& call) { call->Answer(XmlRpcValue(kCwSpeedWpm)); }

void GetModes(const PendingPtr& call)
{
    XmlRpcValue::Array modes;
    for (const Mode& mode : kModes)
        modes.emplace_back(std::string(mode.flrig));
    call->Answer(XmlRpcValue(std::move(modes)));
}

// flrig's table: one array per bandwidth control, its label first.
void GetBandwidths(const PendingPtr& call)
{
    XmlRpcValue::Array widths{XmlRpcValue("Bandwidth")};
    for (const std::string_view width : kBandwidths)
        widths.emplace_back(std::string(width));
    call->Answer(XmlRpcValue(XmlRpcValue::Array{XmlRpcValue(std::move(widths))}));
}

void ListMethods(const PendingPtr& call)
{
    XmlRpcValue::Array names;
    for (std::string& name : FlrigMethods::Names())
        names.emplace_back(std::move(name));
    call->Answer(XmlRpcValue(std::move(names)));
}

// ---- asked of the station

void GetPtt(const PendingPtr& call)
{
    Ask(call, MakeRequest("get_ptt", false, "t"), [](const PendingPtr& c, const Values& values) {
        std::int32_t state = 0;
        if (IntValue(c, values, &state))
            c->Answer(XmlRpcValue(state));
    });
}

void SetPtt(const PendingPtr& call)
{
    const XmlRpcValue* param = OnlyParam(call);
    std::int32_t state = 0;
    if (param && param->AsInt())
        state = *param->AsInt();
    else if (param && param->AsBool())
        state = *param->AsBool() ? 1 : 0;
    else
        return call->Failed("expects one integer, 0 for receive");
    const std::string arg = std::to_string(state);
    Ask(call, MakeRequest("set_ptt", true, "T " + arg, {arg}), AnswerDone);
}

// The frequency as integer Hz, as flrig answers it.
void GetFrequency(const PendingPtr& call)
{
    Ask(call, MakeRequest("get_freq", false, "f"), [](const PendingPtr& c, const Values& values) {
        double hz = 0;
        if (values.empty() || !ParseNumber(values.front(), &hz) || hz < 0 || hz > kHighestFrequencyHz)
            return c->Failed("the station answered " + Quoted(values.empty() ? "" : values.front()) +
                            ", not a frequency");
        c->Answer(XmlRpcValue(std::to_string(std::llround(hz))));
    });
}

void SetFrequency(const PendingPtr& call)
{
    const XmlRpcValue* param = OnlyParam(call);
    double hz = -1;
    if (param && param->AsDouble())
        hz = *param->AsDouble();
    else if (param && param->AsInt())
        hz = *param->AsInt();
    if (!(hz > 0 && hz <= kHighestFrequencyHz))
        return call->Failed("expects one frequency in Hz, above 0");
    const std::string arg = std::to_string(std::llround(hz));
    Ask(call, MakeRequest("set_freq", true, "F " + arg, {arg}), AnswerDone);
}

void GetMode(const PendingPtr& call)
{
    Ask(call, MakeRequest("get_mode", false, "m"), [](const PendingPtr& c, const Values& values) {
        if (values.empty() || values.front().empty())
            return c->Failed("the station answered no mode");
        c->Answer(XmlRpcValue(std::string(FlrigModeName(values.front()))));
    });
}

// The passband, with no second (upper) bandwidth control: [width, ""].
void GetBandwidth(const PendingPtr& call)
{
    Ask(call, MakeRequest("get_mode", false, "m"), [](const PendingPtr& c, const Values& values) {
        if (values.size() < 2)
            return c->Failed("the station answered no passband");
        c->Answer(XmlRpcValue(XmlRpcValue::Array{XmlRpcValue(values[1]), XmlRpcValue()}));
    });
}

// The mode, keeping the passband (-1: Hamlib's "no change").
void SetMode(const PendingPtr& call)
{
    const XmlRpcValue* param = OnlyParam(call);
    const std::string* name = param ? param->AsString() : nullptr;
    if (!name)
        return call->Failed("expects one mode name, one of rig.get_modes");
    const Mode* mode = FlrigMode(*name);
    if (!mode)
        return call->Failed("mode " + Quoted(*name) + " is not one of rig.get_modes");
    const std::string rigctlName(mode->rigctl);
    Ask(call, MakeRequest("set_mode", true, "M " + rigctlName + " -1", {rigctlName, "-1"}), AnswerDone);
}

// Without a parameter (Hamlib's probe at open) there is nothing to do; with
// one, the passband in Hz, the mode stays as it is.
void SetBandwidth(const PendingPtr& call)
{
    if (call->params.empty())
        return call->Answer(XmlRpcValue(std::int32_t{0}));
    const XmlRpcValue* param = OnlyParam(call);
    if (!param || !param->AsInt() || *param->AsInt() < 0)
        return call->Failed("expects one passband in Hz");
    Ask(call, MakeRequest("get_mode", false, "m"), [](const PendingPtr& c, const Values& values) {
        if (values.empty() || values.front().empty())
            return c->Failed("the station answered no mode");
        const std::string mode = values.front();
        const std::string width = std::to_string(*c->params.front().AsInt());
        Ask(c, MakeRequest("set_mode", true, "M " + mode + " " + width, {mode, width}), AnswerDone);
    });
}

void GetSplit(const PendingPtr& call)
{
    Ask(call, MakeRequest("get_split_vfo", false, "s"), [](const PendingPtr& c, const Values& values) {
        std::int32_t split = 0;
        if (IntValue(c, values, &split))
            c->Answer(XmlRpcValue(split));
    });
}

struct Method {
    std::string_view name;
    void (*handler)(const PendingPtr& call);
    std::string_view what; // what it reads or sets, for its faults
    bool isSet;
};

constexpr std::string_view kPtt = "transmit state";
constexpr std::string_view kFrequency = "frequency";
constexpr std::string_view kMode = "mode";
constexpr std::string_view kPassband = "passband";
constexpr std::string_view kSplit = "split state";
constexpr std::string_view kNothing = "value";

// Every method answered, in one place.
constexpr Method kMethods[] = {
    {"main.get_version", GetVersion, kNothing, false},
    {"system.listMethods", ListMethods, kNothing, false},
    {"rig.get_xcvr", GetTransceiver, kNothing, false},
    {"rig.get_ptt", GetPtt, kPtt, false},
    {"rig.set_ptt", SetPtt, kPtt, true},
    {"rig.get_vfo", GetFrequency, kFrequency, false},
    {"rig.get_vfoA", GetFrequency, kFrequency, false},
    {"rig.get_vfoB", GetFrequency, kFrequency, false},
    {"rig.set_vfo", SetFrequency, kFrequency, true},
    {"rig.set_vfoA", SetFrequency, kFrequency, true},
    {"rig.set_frequency", SetFrequency, kFrequency, true},
    {"rig.get_mode", GetMode, kMode, false},
    {"rig.get_modeA", GetMode, kMode, false},
    {"rig.set_mode", SetMode, kMode, true},
    {"rig.set_modeA", SetMode, kMode, true},
    {"rig.get_bw", GetBandwidth, kPassband, false},
    {"rig.get_bwA", GetBandwidth, kPassband, false},
    {"rig.set_bwA", SetBandwidth, kPassband, true},
    {"rig.get_AB", GetVfoInUse, kNothing, false},
    {"rig.get_split", GetSplit, kSplit, false},
    {"rig.get_modes", GetModes, kNothing, false},
    {"rig.get_bws", GetBandwidths, kNothing, false},
    {"rig.get_pwrmeter_scale", GetMeterScale, kNothing, false},
    {"rig.get_smeter", GetMeter, kNothing, false},
    {"rig.get_pwrmeter", GetMeter, kNothing, false},
    {"rig.get_notch", GetNotch, kNothing, false},
    {"rig.cwio_get_wpm", GetCwSpeed, kNothing, false},
};

} // namespace

FlrigMethods::FlrigMethods(Station& station) : m_station(station) {}

void FlrigMethods::Call(const XmlRpcCall& call, const Client& client, Reply reply) const
{
    for (const Method& method : kMethods) {
        if (method.name != call.method)
            continue;
        method.handler(std::make_shared<const Pending>(
            Pending{call.method, call.params, client, std::move(reply), &m_station, method.what, method.isSet}));
        return;
    }
    std::string name = call.method.substr(0, kEchoedNameLength);
    if (call.method.size() > kEchoedNameLength)
        name += "...";
    reply(FormatXmlRpcFault(name + ": unknown method name"));
}

void FlrigMethods::CallBody(std::string_view body, const Client& client, Reply reply) const
{
    std::string why;
    const std::optional<XmlRpcCall> call = ParseXmlRpcCall(body, &why);
    if (!call) {
        LogVerbose(client.Label() + ": not an XML-RPC call: " + why);
        return reply(FormatXmlRpcFault("not an XML-RPC call: " + why));
    }
    LogVerbose(client.Label() + ": " + call->method.substr(0, kEchoedNameLength));
    Call(*call, client, std::move(reply));
}

std::vector<std::string> FlrigMethods::Names()
{
    std::vector<std::string> names;
    for (const Method& method : kMethods)
        names.emplace_back(method.name);
    return names;
}

} // namespace server
