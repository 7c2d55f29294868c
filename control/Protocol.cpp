/*
 * Turns requests, answers and events into one-line JSON text and back, for both ends of the
 * control protocol. The fixed words go through tables of enum and text pairs, so writing and
 * reading share one spelling. A received line is checked for length and NUL bytes, then parsed,
 * then read member by member. The helpers that read members throw on a bad value; ParseServerLine
 * catches that, while ParseRequest tests types itself before it reads. Going out, ToJson builds
 * the object and AnswerLine or EventLine dumps it. No state is kept between calls.
 */
#include "control/Protocol.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace control {

using nlohmann::json;

namespace {

// Searches the table from the front and gives the text paired with the value. The result points at
// a string literal, so it needs no freeing and stays valid.
template <typename Enum, std::size_t N>
const char* NameOf(const std::array<std::pair<Enum, const char*>, N>& names, Enum value)
{
    for (const auto& [each, name] : names)
        if (each == value)
            return name;
    // Reached when the value has no row, so an enumerator added without one would go out as an
    // empty string.
    return "";
}

// The reverse lookup, on the same tables. The match is exact and case-sensitive: "TX" is found,
// "tx" gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> ValueOf(const std::array<std::pair<Enum, const char*>, N>& names, std::string_view text)
{
    for (const auto& [each, name] : names)
        if (text == name)
            return each;
    return std::nullopt;
}

// These texts are the protocol's own words, so changing one changes what both ends must
// understand. The size has to equal the number of rows: a larger one would leave a zeroed row
// whose null name ValueOf would then compare with.
constexpr std::array<std::pair<UnitReport, const char*>, 4> kUnits{{
    {UnitReport::Rx, "RX"},
    {UnitReport::Tx, "TX"},
    {UnitReport::Neither, "neither"},
    {UnitReport::Unknown, "unknown"},
}};

// Names the request both in a request's "request" and in the "answer" member of its reply.
constexpr std::array<std::pair<RequestKind, const char*>, 6> kRequests{{
    {RequestKind::Key, "key"},
    {RequestKind::Unkey, "unkey"},
    {RequestKind::State, "state"},
    {RequestKind::Watch, "watch"},
    {RequestKind::ForceRx, "force-rx"},
    {RequestKind::Goodbye, "goodbye"},
}};

// Used for answers only: the "outcome" of a fail-safe event is free text and is not looked up
// here.
constexpr std::array<std::pair<Outcome, const char*>, 9> kOutcomes{{
    {Outcome::Done, "done"},
    {Outcome::NoReply, "no-reply"},
    {Outcome::SetupFailed, "setup-failed"},
    {Outcome::NoUnit, "no-unit"},
    {Outcome::Superseded, "superseded"},
    {Outcome::KeptInTx, "kept-in-tx"},
    {Outcome::Refused, "refused"},
    {Outcome::Stopping, "stopping"},
    {Outcome::Failed, "failed"},
}};

// Kept apart from the request table because "state" is a word in both, with a different enum
// behind it.
constexpr std::array<std::pair<EventKind, const char*>, 5> kEvents{{
    {EventKind::State, "state"},
    {EventKind::FailSafe, "fail-safe"},
    {EventKind::Lost, "lost"},
    {EventKind::Found, "found"},
    {EventKind::Log, "log"},
}};

// Both branches are wrapped in json since the conditional needs one common type. An empty port is
// written as null, which PortOf reads back as empty.
json PortJson(const std::optional<int>& port)
{
    return port ? json(*port) : json(nullptr);
}

// A whole number as the protocol writes it: a JSON integer that fits T.
// A fraction, a boolean or a number out of range is malformed; json's own
// get<int> would truncate or wrap it (a port of 4294967299 read as 3).
template <typename T>
T IntegerOf(const json& value, const char* key)
{
    // This test has to come first: is_number_integer is also true for unsigned values, and reading
    // one above the int64 maximum as signed would wrap. The parser stores whole numbers without a
    // minus sign as unsigned.
    if (value.is_number_unsigned()) {
        // For int the limit is 2147483647, so 4294967299 is refused here; for std::uint8_t 255
        // passes and 256 does not.
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            throw std::out_of_range(std::string(key) + " out of range");
        return static_cast<T>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        // Parsed negative numbers end up here. With T as std::uint8_t the lower limit is 0, so -1
        // is refused instead of becoming 255.
        if (number < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            number > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
            throw std::out_of_range(std::string(key) + " out of range");
        return static_cast<T>(number);
    }
    throw std::invalid_argument(std::string(key) + " is not a whole number");
}

// The parsed object's members, each checked for its type; a member of the
// wrong type throws json::type_error (or the errors above), which the
// parsers turn into their error.
std::optional<int> PortOf(const json& object, const char* key)
{
    // A missing port and a null one both mean that no port is known. A port that is present must
    // be 1 to 16, so 0 or 17 throws and is not taken for "none".
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    const int port = IntegerOf<int>(*found, key);
    if (port < 1 || port > 16)
        throw std::out_of_range(std::string(key) + " out of range");
    return port;
}

// Reads an optional member: missing or null gives the fallback, while a value of the wrong type
// throws and does not fall back.
template <typename T>
T Member(const json& object, const char* key, T fallback)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return fallback;
    // bool counts as an integral type in C++, so it is excluded by name: IntegerOf would reject a
    // JSON true as not a whole number. It goes through get, which accepts only a JSON boolean for
    // it.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        return IntegerOf<T>(*found, key);
    else
        return found->get<T>();
}

// The reply's bytes as read: each 0..255.
std::vector<int> BytesOf(const json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return {};
    std::vector<int> bytes;
    // get_ref throws when the member is not an array. The elements are checked as bytes but held
    // as int, so [83,256] fails as a whole and no partial list is returned.
    for (const json& each : found->get_ref<const json::array_t&>())
        bytes.push_back(IntegerOf<std::uint8_t>(each, key));
    return bytes;
}

// A line is one JSON text: json's parser takes a NUL for the end of its
// input, so a NUL would hide what follows it.
bool HasNul(std::string_view line)
{
    return line.find('\0') != std::string_view::npos;
}

// Reads the station out of a state event, whose members lie beside "event" and "time" in the same
// object. It throws on malformed input, so it must be called inside a try, as ParseServerLine
// does.
Station StationFrom(const json& object)
{
    Station station;
    // "unit" is required: at throws when it is missing. An unrecognised word is an error too, and
    // is not mapped to Unknown, which has its own word.
    const auto unit = UnitFromText(object.at("unit").get<std::string>());
    if (!unit)
        throw std::out_of_range("unknown unit state");
    station.unit = *unit;
    station.port = PortOf(object, "port");
    // Missing or null leaves the station without a keyer. Once the object is there, "by" and
    // "protocol" are required, while "since" and "forMs" fall back to empty and 0.
    if (const auto keyed = object.find("keyed"); keyed != object.end() && !keyed->is_null()) {
        Keyer keyer;
        keyer.by = keyed->at("by").get<std::string>();
        keyer.protocol = keyed->at("protocol").get<std::string>();
        keyer.since = Member<std::string>(*keyed, "since", "");
        keyer.forMs = Member<std::int64_t>(*keyed, "forMs", 0);
        station.keyed = keyer;
    }
    if (const auto rig = object.find("transceiver"); rig != object.end() && !rig->is_null()) {
        Transceiver transceiver;
        transceiver.ptt = rig->at("ptt").get<std::string>();
        transceiver.link = Member<bool>(*rig, "link", false);
        // The frequency may be null while the transceiver itself is present, and then stays empty.
        // It is read as 64 bits because a value in Hz above about 2.1 GHz does not fit an int.
        if (const auto frequency = rig->find("frequency"); frequency != rig->end() && !frequency->is_null())
            transceiver.frequency = IntegerOf<std::int64_t>(*frequency, "frequency");
        station.transceiver = transceiver;
    }
    if (const auto timeout = object.find("txTimeout"); timeout != object.end() && !timeout->is_null()) {
        TxTimeout txTimeout;
        txTimeout.deadline = Member<std::string>(*timeout, "deadline", "");
        txTimeout.inMs = Member<std::int64_t>(*timeout, "inMs", 0);
        station.txTimeout = txTimeout;
    }
    return station;
}

} // namespace

const char* UnitText(UnitReport unit) { return NameOf(kUnits, unit); }
std::optional<UnitReport> UnitFromText(std::string_view text) { return ValueOf(kUnits, text); }

// Does not yield Unknown: a byte was read, it just was neither letter. Unknown is the default in
// Station and Answer, for when there is nothing to judge by.
UnitReport UnitFromByte(unsigned char state)
{
    if (state == 'R')
        return UnitReport::Rx;
    if (state == 'T')
        return UnitReport::Tx;
    return UnitReport::Neither;
}

const char* RequestText(RequestKind kind) { return NameOf(kRequests, kind); }
std::optional<RequestKind> RequestFromText(std::string_view text) { return ValueOf(kRequests, text); }
const char* OutcomeText(Outcome outcome) { return NameOf(kOutcomes, outcome); }
std::optional<Outcome> OutcomeFromText(std::string_view text) { return ValueOf(kOutcomes, text); }
const char* EventText(EventKind kind) { return NameOf(kEvents, kind); }

std::optional<Request> ParseRequest(std::string_view line, std::string* error)
{
    // The one way out on failure: it stores the reason if the caller gave a place for it and
    // returns nullopt. On success `error` is left untouched, so the result decides, not the text.
    const auto fail = [error](std::string why) -> std::optional<Request> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    if (line.size() > kMaxLine)
        return fail("line too long");
    if (HasNul(line))
        return fail("not JSON");
    // With exceptions turned off, a syntax error comes back as a discarded value. This function
    // has no try block, so each get below must stay behind its type test.
    const json object = json::parse(line, nullptr, false);
    if (object.is_discarded())
        return fail("not JSON");
    if (!object.is_object())
        return fail("not a JSON object");
    const auto name = object.find("request");
    if (name == object.end() || !name->is_string())
        return fail("no \"request\"");
    const std::optional<RequestKind> kind = RequestFromText(name->get<std::string>());
    if (!kind)
        return fail("unknown request");
    Request request;
    request.kind = *kind;
    // The id is copied unchecked, whatever JSON it is, so that it can be echoed. A missing id
    // stays null, the same as one sent as null.
    if (const auto id = object.find("id"); id != object.end())
        request.id = *id;
    // Only true itself confirms: a "yes" or a 1 sent by mistake does not.
    if (const auto confirmed = object.find("confirmed"); confirmed != object.end())
        request.confirmed = confirmed->is_boolean() && confirmed->get<bool>();
    // The same strict reading as for "confirmed": a value that is not a boolean counts as false
    // and is no error.
    if (const auto log = object.find("log"); log != object.end())
        request.log = log->is_boolean() && log->get<bool>();
    return request;
}

// Writes only what the kind of request uses. A confirmed force-rx with id 7 becomes
// {"confirmed":true,"id":7,"request":"force-rx"}; the keys come out sorted, as nlohmann's default
// object keeps them.
std::string RequestLine(const Request& request)
{
    json object{{"request", RequestText(request.kind)}};
    if (!request.id.is_null())
        object["id"] = request.id;
    // Written even when false, so the line states openly that the operator did not confirm.
    if (request.kind == RequestKind::ForceRx)
        object["confirmed"] = request.confirmed;
    if (request.kind == RequestKind::Watch && request.log)
        object["log"] = true;
    return object.dump();
}

// Absent parts are written as null and not left out, so a reader finds the same members each time.
// StationFrom treats null and missing alike, so the station survives the round trip.
json ToJson(const Station& station)
{
    json object{{"unit", UnitText(station.unit)}, {"port", PortJson(station.port)}};
    if (station.keyed)
        object["keyed"] = json{{"by", station.keyed->by},
                               {"protocol", station.keyed->protocol},
                               {"since", station.keyed->since},
                               {"forMs", station.keyed->forMs}};
    else
        object["keyed"] = nullptr;
    if (station.transceiver) {
        const Transceiver& rig = *station.transceiver;
        object["transceiver"] = json{{"ptt", rig.ptt},
                                     {"link", rig.link},
                                     {"frequency", rig.frequency ? json(*rig.frequency) : json(nullptr)}};
    } else {
        object["transceiver"] = nullptr;
    }
    if (station.txTimeout)
        object["txTimeout"] = json{{"deadline", station.txTimeout->deadline}, {"inMs", station.txTimeout->inMs}};
    else
        object["txTimeout"] = nullptr;
    return object;
}

// Each member is written whatever the outcome: without a cycle "reply" is an empty array and
// "read" 0, and an id the request did not have is null.
json ToJson(const Answer& answer)
{
    json object{{"answer", RequestText(answer.request)},
                {"id", answer.id},
                {"outcome", OutcomeText(answer.outcome)},
                {"unit", UnitText(answer.unit)},
                {"port", PortJson(answer.port)},
                {"reply", answer.reply},
                {"read", answer.read},
                {"messages", answer.messages},
                {"reason", answer.reason}};
    return object;
}

json ToJson(const Event& event)
{
    json object{{"event", EventText(event.kind)}, {"time", event.time}};
    switch (event.kind) {
    case EventKind::State:
        // Merges the station's members into the event's own object, not into a nested one. update
        // would overwrite equal keys, so no member of the station may be called "event" or "time".
        object.update(ToJson(event.station));
        break;
    case EventKind::FailSafe:
        object["reason"] = event.reason;
        object["outcome"] = event.outcome;
        break;
    case EventKind::Lost:
    case EventKind::Found:
        object["port"] = PortJson(event.port);
        break;
    case EventKind::Log:
        object["level"] = event.level;
        object["line"] = event.line;
        break;
    }
    return object;
}

// Text from a client or a unit may be anything: what is not UTF-8 is
// replaced rather than throwing in the middle of an answer.
std::string AnswerLine(const Answer& answer)
{
    // An indent of -1 gives the compact form without line breaks, and a newline inside a string is
    // escaped, so the result stays one line. The false leaves non-ASCII characters as they are.
    return ToJson(answer).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EventLine(const Event& event)
{
    return ToJson(event).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fills exactly one of the two members of the result. "answer" is looked for first, so an object
// holding both is taken as an answer and its "event" is ignored.
std::optional<ServerLine> ParseServerLine(std::string_view line, std::string* error)
{
    const auto fail = [error](std::string why) -> std::optional<ServerLine> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    if (line.size() > kMaxLine)
        return fail("line too long");
    if (HasNul(line))
        return fail("not JSON");
    const json object = json::parse(line, nullptr, false);
    if (object.is_discarded())
        return fail("not JSON");
    if (!object.is_object())
        return fail("not a JSON object");
    // Both json's own exceptions and the ones thrown by the helpers derive from std::exception, so
    // the handler below turns them all into a reason. A port of 17 gives "malformed: port out of
    // range".
    try {
        ServerLine parsed;
        if (const auto name = object.find("answer"); name != object.end()) {
            Answer answer;
            const auto kind = RequestFromText(name->get<std::string>());
            const auto outcome = OutcomeFromText(object.at("outcome").get<std::string>());
            // A missing unit is read as "unknown", whereas a missing outcome throws on the line
            // before: an answer has to say how it ended.
            const auto unit = UnitFromText(Member<std::string>(object, "unit", "unknown"));
            if (!kind || !outcome || !unit)
                return fail("unknown answer, outcome or unit state");
            answer.request = *kind;
            answer.outcome = *outcome;
            answer.unit = *unit;
            if (const auto id = object.find("id"); id != object.end())
                answer.id = *id;
            answer.port = PortOf(object, "port");
            answer.reply = BytesOf(object, "reply");
            answer.read = Member<int>(object, "read", 0);
            // A unit's reply has four bytes, so the count of bytes that came can be 0 to 4.
            if (answer.read < 0 || answer.read > 4)
                throw std::out_of_range("read out of range");
            answer.messages = Member<std::vector<std::string>>(object, "messages", {});
            answer.reason = Member<std::string>(object, "reason", "");
            parsed.answer = std::move(answer);
            return parsed;
        }
        if (const auto name = object.find("event"); name != object.end()) {
            Event event;
            const auto kind = ValueOf(kEvents, name->get<std::string>());
            if (!kind)
                return fail("unknown event");
            event.kind = *kind;
            event.time = Member<std::string>(object, "time", "");
            // Reads just the members that belong to this kind of event; the other fields keep
            // their defaults.
            switch (event.kind) {
            case EventKind::State:
                event.station = StationFrom(object);
                break;
            case EventKind::FailSafe:
                event.reason = Member<std::string>(object, "reason", "");
                event.outcome = Member<std::string>(object, "outcome", "");
                break;
            case EventKind::Lost:
            case EventKind::Found:
                event.port = PortOf(object, "port");
                break;
            case EventKind::Log:
                event.level = Member<std::string>(object, "level", "");
                event.line = Member<std::string>(object, "line", "");
                break;
            }
            parsed.event = std::move(event);
            return parsed;
        }
    } catch (const std::exception& e) {
        return fail(std::string("malformed: ") + e.what());
    }
    return fail("neither an answer nor an event");
}

std::string UtcText(std::int64_t unixMilliseconds)
{
    // Splits the time into whole seconds for gmtime_r and the rest for the fraction: 1798831203123
    // gives 1798831203 and 123, printed as 2027-01-01T19:20:03.123Z.
    const std::time_t seconds = static_cast<std::time_t>(unixMilliseconds / 1000);
    const int milliseconds = static_cast<int>(unixMilliseconds % 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The zero padding writes 5
    // milliseconds as .005, not .5.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, milliseconds);
    return text;
}

// Wall-clock time in the unit UtcText takes. The system clock can be set forwards or back, so the
// difference of two readings is not a reliable duration.
std::int64_t UnixMillisecondsNow()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace control
