/*
 * Requests are dispatched by the route in their command's table row, and each answer is handed
 * back through the caller's callback. Quitting, refusals, the PTT state and the virtual
 * transceiver's replies are answered before Handle returns. Setting PTT hands the callback to the
 * sequencer, and asking the upstream hands it to a completion that runs later. On the way back, a
 * frequency the upstream reports is read out of a get_freq reply for the listener, while the
 * client still gets the original bytes.
 */
#include "server/station/StationRouter.h"

#include <boost/asio/post.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/ptt/PttSequencer.h"
#include "server/rigctl/RigctlCommands.h"
#include "server/upstream/UpstreamRig.h"
#include "server/station/VirtualRig.h"

namespace server {

namespace asio = boost::asio;

namespace {

// T takes 0 (RX), 1 (TX), 2 (TX from the microphone) and 3 (TX data).
std::optional<int> PttArgument(const rigctl::Request& request)
{
    if (request.args.size() != 1)
        return std::nullopt;
    const std::string& text = request.args[0];
    // One character exactly, so "1" gives 1, while "01", "+1" and "4" are refused.
    if (text.size() != 1 || text[0] < '0' || text[0] > '3')
        return std::nullopt;
    return text[0] - '0';
}

// The transceiver's answer as it came: the rigctld front end passes the
// bytes on, flrig's reads them itself (FlrigMethods).
rigctl::Answer FromUpstream(std::string bytes)
{
    rigctl::Answer answer;
    answer.raw = std::move(bytes);
    return answer;
}

// The frequency in a rigctld's answer to get_freq: the first line in the
// normal form, the "Frequency:" field in the extended ones (fields end at
// a line end, or at the request's separator). Nothing for an RPRT or what
// does not read as whole hertz.
std::optional<std::int64_t> FrequencyIn(std::string_view answer, char separator)
{
    // find_first_of takes this as a C string, hence the closing '\0'. Without a separator the
    // newline simply stands in it twice.
    const char ends[] = {'\n', separator != 0 ? separator : '\n', '\0'};
    while (!answer.empty()) {
        const std::size_t end = answer.find_first_of(ends);
        std::string_view line = answer.substr(0, end);
        answer = end == std::string_view::npos ? std::string_view{} : answer.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        constexpr std::string_view kLabel = "Frequency:";
        // With "get_freq:", "Frequency: 14074000", "RPRT 0" the first line is skipped as the echo
        // and the second yields 14074000. The first line not skipped decides, so a bare "RPRT -1"
        // ends the search with nothing.
        if (line.substr(0, kLabel.size()) == kLabel) {
            line.remove_prefix(kLabel.size());
            while (!line.empty() && line.front() == ' ')
                line.remove_prefix(1);
        } else if (line.empty() || line.back() == ':') {
            continue; // the extended form's echo of the command
        }
        // Hamlib writes whole hertz, some versions with ".000000".
        if (const std::size_t dot = line.find('.'); dot != std::string_view::npos &&
                                                    line.substr(dot + 1).find_first_not_of('0') == std::string_view::npos)
            line = line.substr(0, dot);
        std::int64_t hertz = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), hertz);
        // The whole line must be consumed: "14074000.5" keeps its fraction above, stops the parse
        // at the dot and is rejected, as are zero and negative values.
        if (ec == std::errc() && ptr == line.data() + line.size() && !line.empty() && hertz > 0)
            return hertz;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

// The default of 150 ms for the upstream leaves 50 ms of the 200 ms that Station::Handle allows
// for an answer.
StationRouter::StationRouter(asio::io_context& io, PttSequencer& ptt, VirtualRig& rig, UpstreamRig* upstream,
                             std::chrono::milliseconds answerWithin)
    : m_io(io), m_ptt(ptt), m_rig(rig), m_upstream(upstream), m_answerWithin(answerWithin)
{
}

void StationRouter::Handle(const rigctl::Request& request, const Client& client, Done done)
{
    // An unknown request and a known name without a table row both end in the same refusal.
    const rigctl::Command* command = request.known ? rigctl::CommandNamed(request.name) : nullptr;
    if (command == nullptr) {
        done(rigctl::Rprt(rigctl::rprt::kNotAvailable));
        return;
    }
    switch (command->route) {
    case rigctl::Route::Session: {
        rigctl::Answer answer;
        answer.close = true;
        done(std::move(answer));
        return;
    }
    case rigctl::Route::Ptt:
        if (command->isSet)
            SetPtt(request, client, std::move(done));
        else
            done(PttState());
        return;
    case rigctl::Route::OwnRig:
        done(m_rig.Handle(request));
        return;
    case rigctl::Route::Rig:
        // Without an upstream this route is served exactly like OwnRig, from the virtual
        // transceiver's own values.
        if (m_upstream == nullptr)
            done(m_rig.Handle(request));
        else
            AskUpstream(request, std::move(done));
        return;
    }
}

void StationRouter::SetPtt(const rigctl::Request& request, const Client& client, Done done)
{
    const std::optional<int> value = PttArgument(request);
    if (!value) {
        done(rigctl::Rprt(rigctl::rprt::kInvalid));
        return;
    }
    // From here the sequencer owns the callback; the router answers only the malformed argument
    // itself.
    m_ptt.SetPtt(*value, client, std::move(done));
}

rigctl::Answer StationRouter::PttState() const
{
    rigctl::Answer answer;
    answer.values.push_back({"PTT", std::to_string(m_ptt.PttValue())});
    return answer;
}

void StationRouter::AskUpstream(const rigctl::Request& request, Done done)
{
    if (!m_upstream->Connected()) {
        // Posted rather than called, because a request meant for the upstream must not be answered
        // from inside Handle.
        asio::post(m_io, [done = std::move(done)] { done(rigctl::Rprt(rigctl::rprt::kIo)); });
        return;
    }
    // Copied out now, since the completion runs later and the request is only borrowed for this
    // call.
    const bool frequency = request.name == "get_freq";
    const char separator = request.separator;
    // A weak pointer lets the completion notice that the router is gone: its lock then fails, and
    // m_frequency is not touched. The client's callback needs no router and is called either way.
    std::weak_ptr<bool> alive = m_alive;
    m_upstream->Send(request.line, rigctl::ShapeOf(request), m_answerWithin,
                     [this, alive, frequency, separator, done = std::move(done)](UpstreamRig::Result result) {
                         if (!result.ok) {
                             done(rigctl::Rprt(result.TimedOut() ? rigctl::rprt::kTimeout : rigctl::rprt::kIo));
                             return;
                         }
                         // This has to come before the answer is moved out below, as the parser
                         // reads those same bytes. An unreadable frequency only skips the
                         // listener.
                         if (frequency && alive.lock() && m_frequency)
                             if (const std::optional<std::int64_t> hertz = FrequencyIn(result.answer, separator))
                                 m_frequency(*hertz);
                         done(FromUpstream(std::move(result.answer)));
                     });
}

// The router keeps no state per client, so only the sequencer has to hear of it.
void StationRouter::ClientGone(const Client& client, bool orderly)
{
    m_ptt.ClientGone(client, orderly);
}

} // namespace server
