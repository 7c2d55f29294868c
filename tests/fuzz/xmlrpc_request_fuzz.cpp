// An XML-RPC request body, as any bytes at all, through the flrig front
// end's handling of it: FlrigMethods::CallBody (the body read as a call,
// the method run, its answer written), against a station that answers in
// place from stored values.
//
// Input: the body, as a client would POST it. Each body is handled four
// times, by a station that answers as the real one, one that passes its
// answers through as raw rigctld lines, one that fails every request, and
// one that answers every request with bytes taken from the body. Besides
// crashes, leaks and the sanitizers' findings, each run checks what the
// front end promises: exactly one reply, always a well-formed
// methodResponse holding one value or a fault (faultCode and
// faultString); a body that is no call faults without reaching the
// station; a call the station failed never answers as a success, and its
// fault says "unknown"; rig.set_ptt answers a success only when the
// station took that very PTT state.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/flrig/FlrigMethods.h"
#include "server/flrig/XmlRpc.h"
#include "tests/fuzz/scripted_line.h"

namespace {

namespace rigctl = server::rigctl;

enum class Behaviour { Answers, PassesRaw, Fails, Garbles };

class InPlaceStation : public server::Station {
public:
    InPlaceStation(Behaviour behaviour, std::string garble) : m_behaviour(behaviour), m_garble(std::move(garble)) {}

    void Handle(const rigctl::Request& request, const server::Client&, Done done) override
    {
        ++asked;
        lastName = request.name;
        rigctl::Answer answer;
        if (m_behaviour == Behaviour::Fails) {
            answer.rprt = rigctl::rprt::kTimeout;
        } else if (m_behaviour == Behaviour::Garbles) {
            answer.raw = m_garble;
        } else {
            answer = Answer(request);
            if (m_behaviour == Behaviour::PassesRaw)
                answer.raw = NormalForm(request, answer);
        }
        done(answer);
    }
    void ClientGone(const server::Client&, bool) override {}

    int asked = 0;
    std::string lastName;
    std::string ptt = "0";
    bool pttTaken = false;

private:
    rigctl::Answer Answer(const rigctl::Request& request)
    {
        rigctl::Answer answer;
        if (request.name == "get_freq")
            answer.values = {{"Frequency", "14070000"}};
        else if (request.name == "get_mode")
            answer.values = {{"Mode", "PKTUSB"}, {"Passband", "2400"}};
        else if (request.name == "get_ptt")
            answer.values = {{"PTT", ptt}};
        else if (request.name == "get_split_vfo")
            answer.values = {{"Split", "0"}, {"TX VFO", "VFOA"}};
        else if (request.name == "set_ptt" && request.args.size() == 1 &&
                 (request.args[0] == "0" || request.args[0] == "1" || request.args[0] == "2" ||
                  request.args[0] == "3")) {
            ptt = request.args[0];
            pttTaken = true;
        } else if (request.name == "set_freq" || request.name == "set_mode")
            answer.rprt = rigctl::rprt::kOk;
        else
            answer.rprt = rigctl::rprt::kInvalid;
        return answer;
    }

    static std::string NormalForm(const rigctl::Request& request, const rigctl::Answer& answer)
    {
        if (request.isSet || answer.rprt != rigctl::rprt::kOk)
            return "RPRT " + std::to_string(answer.rprt) + "\n";
        std::string text;
        for (const rigctl::Value& value : answer.values)
            text += value.text + "\n";
        return text;
    }

    Behaviour m_behaviour;
    std::string m_garble;
};

struct Reading {
    bool fault = false;
    std::string faultText;
};

// The response as XML: a methodResponse with one param holding one value,
// or a fault holding the struct of faultCode (i4) and faultString.
Reading CheckResponse(const std::string& body, const std::string& context)
{
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
    fuzz::Check(static_cast<bool>(parsed), context + "response is not XML: " + parsed.description() + "\n" + body);
    const pugi::xml_node response = document.document_element();
    fuzz::Check(std::strcmp(response.name(), "methodResponse") == 0, context + "no methodResponse:\n" + body);
    constexpr std::string_view kEnd = "</methodResponse>\r\n";
    fuzz::Check(body.size() >= kEnd.size() && body.compare(body.size() - kEnd.size(), kEnd.size(), kEnd) == 0,
                context + "response does not end in </methodResponse> and a line end");
    Reading reading;
    if (const pugi::xml_node fault = response.child("fault")) {
        const pugi::xml_node code = fault.select_node("value/struct/member[name='faultCode']/value/i4").node();
        const pugi::xml_node text = fault.select_node("value/struct/member[name='faultString']/value").node();
        fuzz::Check(code && std::string(code.child_value()) == "-1", context + "fault without faultCode -1");
        fuzz::Check(static_cast<bool>(text), context + "fault without faultString");
        reading.fault = true;
        reading.faultText = text.child_value();
        return reading;
    }
    const pugi::xpath_node_set values = response.select_nodes("params/param/value");
    fuzz::Check(values.size() == 1, context + "not one value in:\n" + body);
    return reading;
}

void HandleOnce(std::string_view body, Behaviour behaviour)
{
    InPlaceStation station(behaviour, std::string(body.substr(0, 64)));
    const server::FlrigMethods methods(station);
    const server::Client client{1, "127.0.0.1:50312", "flrig"};
    int replies = 0;
    std::string response;
    methods.CallBody(body, client, [&](std::string text) {
        ++replies;
        response = std::move(text);
    });
    const std::string context = "behaviour " + std::to_string(static_cast<int>(behaviour)) + ": ";
    fuzz::Check(replies == 1, context + std::to_string(replies) + " replies");
    const Reading reading = CheckResponse(response, context);

    std::string ignored;
    const std::optional<server::XmlRpcCall> call = server::ParseXmlRpcCall(body, &ignored);
    if (!call) {
        fuzz::Check(reading.fault && station.asked == 0, context + "a body that is no call was answered");
        return;
    }
    if (behaviour == Behaviour::Fails && station.asked > 0)
        fuzz::Check(reading.fault, context + call->method + " answered a success on a failed request");
    if (reading.fault && station.asked > 0)
        fuzz::Check(reading.faultText.find("unknown") != std::string::npos,
                    context + "a fault without \"unknown\": " + reading.faultText);
    if (call->method == "rig.set_ptt" && !reading.fault) {
        fuzz::Check(station.lastName == "set_ptt", context + "rig.set_ptt answered without asking for set_ptt");
        if (behaviour == Behaviour::Answers) {
            const server::XmlRpcValue& asked = call->params.front();
            const std::string state = asked.AsBool() ? (*asked.AsBool() ? "1" : "0")
                                                     : std::to_string(asked.AsInt() ? *asked.AsInt() : -1);
            fuzz::Check(station.pttTaken && station.ptt == state,
                        context + "rig.set_ptt answered a success, the station holds " + station.ptt);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::KeepErrorOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const Behaviour behaviour : {Behaviour::Answers, Behaviour::PassesRaw, Behaviour::Fails, Behaviour::Garbles})
        HandleOnce(body, behaviour);
    return 0;
}
