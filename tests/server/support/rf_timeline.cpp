/*
 * Brings what was seen at the changeover unit and on the wire to rigctld onto one time line, and
 * finds the intervals that break the two TX rules. The recorders' lines first take one common
 * form; AddWire pairs them into exchanges and reduces the PTT ones to moments at which a key
 * begins or ends. Noting just appends, in whatever order the sources are added; sorting and
 * merging happen on reading. The checks then cut time at the merged changes and judge each piece
 * at its start. UnitRecorder's state is behind a mutex, while RfTimeline takes no lock and needs a
 * single user at a time.
 */
#include "tests/server/support/rf_timeline.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "server/rigctl/Rigctl.h"
#include "server/upstream/AnswerReader.h"
#include "sim/SimulatedUnit.h"
#include "sim/UnitProtocol.h"

namespace servertest {

using Clock = RfClock;
using std::chrono::milliseconds;

namespace {

std::string MsText(Clock::duration d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(d).count());
    return text;
}

// The line's value for a T: 0 unkeys; none when it is no T at all.
std::optional<bool> KeysTransceiver(const std::string& line)
{
    const server::rigctl::Request request = server::rigctl::ParseRequest(line);
    if (!request.known || request.name != "set_ptt")
        return std::nullopt;
    // Anything but a plain 0 may key: rigctld reads what it can.
    return !(request.args.size() == 1 && request.args[0] == "0");
}

} // namespace

std::vector<WireLine> WireOf(const std::vector<RecordingProxy::Line>& lines)
{
    std::vector<WireLine> wire;
    for (const RecordingProxy::Line& line : lines)
        wire.push_back({line.connection, line.toTarget, line.text, line.at, line.at});
    return wire;
}

std::vector<WireLine> WireOf(const std::vector<DelayingProxy::Line>& lines)
{
    std::vector<WireLine> wire;
    for (const DelayingProxy::Line& line : lines)
        wire.push_back({line.connection, line.toTarget, line.text, line.read, line.left});
    return wire;
}

std::vector<WireLine> WireOf(const FakeUpstream& fake)
{
    std::vector<WireLine> wire;
    // The fake's writes are pieces of a stream, not lines, so the rest is kept per connection;
    // with a single buffer, interleaved connections would run into each other. "RPRT" followed by
    // " 0\n" in a later write gives one line "RPRT 0" with the later write's time. A rest that
    // never gets its line end is left out of the wire.
    std::map<int, std::string> partial; // what each connection wrote after its last line end
    for (const FakeUpstream::Timed& timed : fake.Timeline()) {
        if (timed.request) {
            wire.push_back({timed.connection, true, timed.text, timed.at, timed.at});
            continue;
        }
        std::string& rest = partial[timed.connection];
        rest += timed.text;
        // One write may end several lines: "a\nb\nc" yields "a" and "b" with the same time and
        // leaves "c" for the next write.
        for (std::size_t end = rest.find('\n'); end != std::string::npos; end = rest.find('\n')) {
            wire.push_back({timed.connection, false, rest.substr(0, end), timed.at, timed.at});
            rest.erase(0, end + 1);
        }
    }
    return wire;
}

std::vector<WireExchange> PairExchanges(const std::vector<WireLine>& wire)
{
    // Kept beside the maps because those iterate by connection number, not by first appearance.
    std::vector<int> order;
    // The pointers lead into `wire`, which stays unchanged during the call; the exchanges returned
    // hold copies.
    std::map<int, std::vector<const WireLine*>> requests, answers;
    for (const WireLine& line : wire) {
        // Both maps are asked, since a connection's first line may also be one that rigctld wrote.
        if (!requests.count(line.connection) && !answers.count(line.connection))
            order.push_back(line.connection);
        (line.request ? requests : answers)[line.connection].push_back(&line);
    }
    std::vector<WireExchange> exchanges;
    for (const int connection : order) {
        const std::vector<const WireLine*>& asked = requests[connection];
        const std::vector<const WireLine*>& lines = answers[connection];
        std::size_t next = 0;
        for (const WireLine* request : asked) {
            WireExchange exchange;
            exchange.request = *request;
            server::AnswerReader reader(server::rigctl::ShapeOf(server::rigctl::ParseRequest(request->text)));
            while (!reader.Complete() && next < lines.size()) {
                // The reader is fed whole lines, so the line end that WireLine leaves out is put
                // back.
                reader.Take(lines[next]->text + "\n");
                exchange.answer.push_back(*lines[next]);
                ++next;
            }
            // False when the lines ran out first. `next` then stands at the end, so later requests
            // on this connection get no answer lines either.
            exchange.answered = reader.Complete();
            exchanges.push_back(std::move(exchange));
        }
    }
    return exchanges;
}

std::optional<int> AnswerCode(const WireExchange& exchange)
{
    if (!exchange.answered || exchange.answer.empty())
        return std::nullopt;
    const std::string& last = exchange.answer.back().text;
    // The last "RPRT " in the line counts, so text in front of it does no harm: the record starts
    // there, and "RPRT 0\r" is trimmed to "RPRT 0" before it is read.
    const std::size_t rprt = last.rfind("RPRT ");
    if (rprt == std::string::npos)
        return std::nullopt;
    std::string_view record(last);
    record.remove_prefix(rprt);
    while (!record.empty() && (record.back() == '\r' || record.back() == ' '))
        record.remove_suffix(1);
    return server::rigctl::ReadRprt(record);
}

bool IsRefusal(int code)
{
    static const std::set<int> kMayHaveKeyed{-5, -6, -7, -8, -10, -13, -14};
    // -1 is a refusal and frees the key; -5 is not, so the transceiver goes on counting as keyed.
    // Zero and positive codes are never refusals. Adding a code to the refusals that may have
    // keyed would hide real RF from the checks.
    return code < 0 && !kMayHaveKeyed.count(code);
}

const char* RelaysName(UnitRelays relays)
{
    switch (relays) {
    case UnitRelays::Rx:
        return "RX";
    case UnitRelays::Tx:
        return "TX";
    case UnitRelays::Other:
        return "neither RX nor TX";
    // Leaves the switch for the common return, which also serves a value outside the enumerators.
    // Without a default label a compiler can warn when an enumerator is added and not handled.
    case UnitRelays::Unknown:
        break;
    }
    return "not known";
}

UnitRelays RelaysOf(std::uint8_t stateByte)
{
    if (stateByte == 'R')
        return UnitRelays::Rx;
    if (stateByte == 'T')
        return UnitRelays::Tx;
    // Never Unknown: a byte that was read but is neither 'R' nor 'T' is a known state that is
    // wrong for both directions.
    return UnitRelays::Other;
}

RfTimeline::RfTimeline(Clock::time_point begin) : m_begin(begin) {}

void RfTimeline::NoteRelays(Clock::time_point at, UnitRelays relays, std::string why)
{
    // The printed line copies `why` before the change takes it over by move; in the other order
    // the printout could lose its reason. The other Note methods keep the same order.
    m_lines.push_back({at, "unit", std::string("=> relays ") + RelaysName(relays) + " (" + why + ")"});
    m_relays.push_back({at, static_cast<int>(relays), std::move(why)});
}

void RfTimeline::NoteUnitAnswers(Clock::time_point at, bool answers, std::string why)
{
    m_lines.push_back({at, "unit", std::string(answers ? "=> answers again (" : "=> stops answering (") + why + ")"});
    m_answers.push_back({at, answers ? 1 : 0, std::move(why)});
}

void RfTimeline::NoteKeyed(Clock::time_point at, bool mayBeKeyed, std::string why)
{
    const char* what = mayBeKeyed ? "=> transceiver may be keyed (" : "=> transceiver unkeyed (";
    m_lines.push_back({at, "rig", what + why + ")"});
    m_keyed.push_back({at, mayBeKeyed ? 1 : 0, std::move(why)});
}

void RfTimeline::NoteAsked(Clock::time_point at, bool asked, std::string why)
{
    m_lines.push_back(
        {at, "srv", std::string(asked ? "=> server asked for a key (" : "=> server knows it unkeyed (") + why + ")"});
    m_asked.push_back({at, asked ? 1 : 0, std::move(why)});
}

void RfTimeline::NoteLine(Clock::time_point at, std::string side, std::string text)
{
    m_lines.push_back({at, std::move(side), std::move(text)});
}

// Prints each line, then derives the keyed and asked views from the exchanges. Pairing and tokens
// start afresh on each call, so a request, its answer and the T 0 that ends its key must come in
// the same call.
void RfTimeline::AddWire(const std::vector<WireLine>& wire)
{
    for (const WireLine& line : wire) {
        // The bracket stays open here; each branch below closes it, after the delay if that is 1
        // ms or more.
        const std::string where = " [connection " + std::to_string(line.connection);
        if (line.request) {
            std::string text = "> " + line.text + where;
            if (!line.delivered)
                text += ", never reached rigctld]";
            else if (*line.delivered - line.sent >= milliseconds(1))
                text += ", held " + MsText(*line.delivered - line.sent) + "]";
            else
                text += "]";
            // Requests stand at their arrival and answers at their writing, so the printout shows
            // the order as rigctld had it. A request that never arrived has just its sending time.
            NoteLine(line.delivered.value_or(line.sent), "rig", std::move(text));
        } else {
            std::string text = "< " + line.text + where;
            if (!line.delivered)
                text += ", never reached the server]";
            else if (*line.delivered - line.sent >= milliseconds(1))
                text += ", reached the server " + MsText(*line.delivered - line.sent) + " later]";
            else
                text += "]";
            NoteLine(line.sent, "rig", std::move(text));
        }
    }

    // Each T n that may key is a token; the transceiver may be keyed while
    // any is held. A refusal takes its own token; a confirmed T 0 takes
    // every token of a T n that came before that T 0.
    struct Event {
        Clock::time_point at;
        enum Kind { Key, Refusal, Unkey } kind = Key;
        // The index of the exchange, by which a refusal finds the key of its own T n.
        std::size_t token = 0;
        Clock::time_point before{}; // Unkey: tokens that came before this
        std::string why;
    };
    // The same exchanges seen from the two ends: `rig` takes a request's arrival and an answer's
    // writing, `server` a request's writing and an answer's arrival. On a delayed wire the two
    // views change at different times.
    std::vector<Event> rig, server;
    const std::vector<WireExchange> exchanges = PairExchanges(wire);
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        const WireExchange& exchange = exchanges[i];
        const std::optional<bool> keys = KeysTransceiver(exchange.request.text);
        if (!keys)
            continue;
        const std::string asked = "\"" + exchange.request.text + "\" on connection " +
                                  std::to_string(exchange.request.connection);
        const std::optional<int> code = AnswerCode(exchange);
        // Null only without answer lines, and then there is no code either; the uses below all
        // stand behind a test of `code`.
        const WireLine* last = exchange.answer.empty() ? nullptr : &exchange.answer.back();
        if (*keys) {
            if (exchange.request.delivered)
                rig.push_back({*exchange.request.delivered, Event::Key, i, {}, asked + " reached rigctld"});
            server.push_back({exchange.request.sent, Event::Key, i, {}, asked + " written by the server"});
            if (code && IsRefusal(*code)) {
                const std::string why = "RPRT " + std::to_string(*code) + " to " + asked;
                rig.push_back({last->sent, Event::Refusal, i, {}, why + " from rigctld"});
                // A refusal that got lost on the way frees the token at rigctld but not in the
                // server's view.
                if (last->delivered)
                    server.push_back({*last->delivered, Event::Refusal, i, {}, why + " reached the server"});
            }
        } else if (code && *code == 0) {
            const std::string why = "RPRT 0 to " + asked;
            if (exchange.request.delivered)
                rig.push_back({last->sent, Event::Unkey, i, *exchange.request.delivered, why + " from rigctld"});
            if (last->delivered)
                server.push_back(
                    {*last->delivered, Event::Unkey, i, exchange.request.sent, why + " reached the server"});
        }
    }

    const auto sweep = [](std::vector<Event> events, auto note) {
        // The sort is stable, so events at the same time keep the order in which they were pushed,
        // and a T n refused at the very moment of its arrival is keyed first and freed after.
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
        std::map<std::size_t, Clock::time_point> held; // token: when it keyed
        for (const Event& event : events) {
            const bool was = !held.empty();
            if (event.kind == Event::Key) {
                held.emplace(event.token, event.at);
            } else if (event.kind == Event::Refusal) {
                held.erase(event.token);
            } else {
                // With T 1 arriving at 10 ms, T 0 at 20 ms, another T 1 at 25 ms on a second
                // connection and RPRT 0 written at 30 ms, the first token goes and the second
                // stays: the transceiver is still held as keyed. A key at exactly the T 0's time
                // stays too.
                for (auto it = held.begin(); it != held.end();)
                    it = it->second < event.before ? held.erase(it) : std::next(it);
            }
            // Just the step between no token and some token is a change. A second T 1 while one is
            // held notes nothing, so the reason shown is that of the first key or of the release
            // that freed the last one.
            if (was != !held.empty())
                note(event.at, !held.empty(), event.why);
        }
    };
    sweep(rig, [this](Clock::time_point at, bool keyed, const std::string& why) { NoteKeyed(at, keyed, why); });
    sweep(server, [this](Clock::time_point at, bool asked, const std::string& why) { NoteAsked(at, asked, why); });
}

void RfTimeline::End(Clock::time_point at)
{
    m_end = at;
}

Clock::time_point RfTimeline::EndTime() const
{
    if (m_end)
        return *m_end;
    // Without End the result moves as more is noted, and it is never before the beginning.
    Clock::time_point latest = m_begin;
    for (const std::vector<Change>* changes : {&m_relays, &m_answers, &m_keyed, &m_asked})
        for (const Change& change : *changes)
            latest = std::max(latest, change.at);
    for (const Line& line : m_lines)
        latest = std::max(latest, line.at);
    return latest;
}

std::vector<RfTimeline::Change> RfTimeline::Merged(std::vector<Change> changes)
{
    // Must be stable: among changes at the same time the one noted last has to come last, as it is
    // the one that wins below.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
    std::vector<Change> merged;
    for (Change& change : changes) {
        if (!merged.empty() && merged.back().at == change.at) {
            merged.back() = std::move(change); // the later note at the same time wins
            // The replacement may equal the value before it. From 10 ms: 1, 20 ms: 1, 30 ms: 0, 30
            // ms: 1, the second entry is skipped, the third is appended and then replaced by the
            // fourth, which now equals the first and is removed; 10 ms: 1 is left.
            if (merged.size() > 1 && merged[merged.size() - 2].value == merged.back().value)
                merged.pop_back();
            continue;
        }
        // The first of equal neighbours stays, so `at` tells since when the value has held. The
        // time-out and grace counts rest on this: a repeated note does not restart them.
        if (!merged.empty() && merged.back().value == change.value)
            continue;
        merged.push_back(std::move(change));
    }
    return merged;
}

const RfTimeline::Change* RfTimeline::At(const std::vector<Change>& changes, Clock::time_point at)
{
    const Change* found = nullptr;
    for (const Change& change : changes) {
        // Needs the order that Merged gives. A change at exactly `at` is already in force; before
        // the first change the result is null and the caller picks the default.
        if (change.at > at)
            break;
        found = &change;
    }
    return found;
}

UnitRelays RfTimeline::RelaysAt(Clock::time_point at) const
{
    // Kept in a local because At returns a pointer into it, and Relays builds a new vector on each
    // call.
    const std::vector<Change> changes = Relays();
    const Change* change = At(changes, at);
    return change ? static_cast<UnitRelays>(change->value) : UnitRelays::Unknown;
}

bool RfTimeline::UnitAnswersAt(Clock::time_point at) const
{
    const std::vector<Change> changes = Answers();
    const Change* change = At(changes, at);
    return change ? change->value != 0 : true;
}

bool RfTimeline::KeyedAt(Clock::time_point at) const
{
    const std::vector<Change> changes = Keyed();
    const Change* change = At(changes, at);
    return change && change->value != 0;
}

bool RfTimeline::AskedAt(Clock::time_point at) const
{
    const std::vector<Change> changes = Asked();
    const Change* change = At(changes, at);
    return change && change->value != 0;
}

std::string RfTimeline::Ms(Clock::time_point at) const
{
    return MsText(at - m_begin);
}

std::string RfTimeline::Print() const
{
    std::vector<Line> lines = m_lines;
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.at < b.at; });
    std::string text = "time line, in ms from its beginning (unit: the changeover unit; rig: rigctld's side of the "
                       "wire; srv: what the server knew):\n";
    for (const Line& line : lines) {
        char at[32];
        std::snprintf(at, sizeof at, "%10.1f", std::chrono::duration<double, std::milli>(line.at - m_begin).count());
        // Pads the side to five characters: "rig" gets two spaces. The comparison comes first
        // because the sizes are unsigned and 5 minus a longer size would wrap round.
        text += std::string(at) + "  " + line.side + std::string(line.side.size() < 5 ? 5 - line.side.size() : 0, ' ') +
                line.text + "\n";
    }
    char end[48];
    std::snprintf(end, sizeof end, "%10.1f  end\n",
                  std::chrono::duration<double, std::milli>(EndTime() - m_begin).count());
    return text + end;
}

// The unit's side, from the trace lines of its answering thread.
struct UnitRecorder::State {
    // Guards `state` and `entries`, which the unit's trace and the test's own calls both change.
    mutable std::mutex mutex;
    Clock::time_point begin = Clock::now();
    // The unit's state byte as followed here; the next frame is worked out from it.
    std::uint8_t state = 'R';
    struct Entry {
        Clock::time_point at;
        enum Kind { Relays, Answers, Line } kind = Line;
        // The state byte for Relays, 0 or 1 for Answers, unused for Line.
        int value = 0;
        std::string text;
    };
    std::vector<Entry> entries;

    void Trace(const std::string& line)
    {
        // Taken before the lock, so waiting for the mutex does not shift the time. Entries may
        // thus lie slightly out of order, which the time line's sorting evens out.
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mutex);
        entries.push_back({now, Entry::Line, 0, line});
        if (line.rfind("frame ", 0) != 0)
            return;
        // "frame FA 54 55 55" and perhaps ": not understood, no reply".
        sim::Frame frame{};
        const char* p = line.data() + 6;
        const char* end = line.data() + line.size();
        // Reads as many hex bytes as a frame has and ignores the text after them. std::from_chars
        // does not skip blanks, hence the inner loop. A line with too few bytes, or with one that
        // does not fit, stays in the printout but leaves the state alone.
        for (std::uint8_t& byte : frame) {
            while (p < end && *p == ' ')
                ++p;
            const std::from_chars_result read = std::from_chars(p, end, byte, 16);
            if (read.ec != std::errc())
                return;
            p = read.ptr;
        }
        // The simulator's own function gives the state after the frame, so the recorder holds no
        // second copy of that rule. A frame that leaves the state as it was adds no relay entry;
        // for "frame FA 54 55 55" the reason of a change reads "frame T", 54 being the code of
        // 'T'.
        const std::uint8_t after = sim::AnswerFrame(frame, state).state;
        if (after != state) {
            state = after;
            entries.push_back({now, Entry::Relays, after, std::string("frame ") + static_cast<char>(frame[1])});
        }
    }
};

UnitRecorder::UnitRecorder(sim::SimulatedUnit& unit, std::string why) : m_state(std::make_shared<State>())
{
    m_state->state = unit.State();
    m_state->entries.push_back({m_state->begin, State::Entry::Relays, m_state->state, std::move(why)});
    // Set last, when the starting state is in place, as traces may come from here on. The function
    // holds its own share of the state, which keeps it alive after the recorder is gone.
    unit.SetTrace([state = m_state](const std::string& line) { state->Trace(line); });
}

UnitRecorder::~UnitRecorder() = default;

void UnitRecorder::NoteAnswers(bool answers, std::string why)
{
    std::lock_guard lock(m_state->mutex);
    m_state->entries.push_back({Clock::now(), State::Entry::Answers, answers ? 1 : 0, std::move(why)});
}

void UnitRecorder::NoteRelays(std::uint8_t stateByte, std::string why)
{
    std::lock_guard lock(m_state->mutex);
    // The followed state has to move along: after a change to 'T' made outside the frames, a frame
    // leading back to 'R' would otherwise look like no change, and the time line would stay in TX.
    m_state->state = stateByte;
    m_state->entries.push_back({Clock::now(), State::Entry::Relays, stateByte, std::move(why)});
}

std::vector<RfClock::time_point> UnitRecorder::Frames() const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<RfClock::time_point> frames;
    // Goes by the start of the trace line, so frames the unit did not understand are included.
    for (const State::Entry& entry : m_state->entries)
        if (entry.kind == State::Entry::Line && entry.text.rfind("frame ", 0) == 0)
            frames.push_back(entry.at);
    return frames;
}

void UnitRecorder::AddTo(RfTimeline& timeline) const
{
    // Copies what has been recorded so far and keeps it, so call it once per time line and after
    // the last event of interest; a second call would print the lines twice.
    std::lock_guard lock(m_state->mutex);
    for (const State::Entry& entry : m_state->entries) {
        switch (entry.kind) {
        case State::Entry::Relays:
            timeline.NoteRelays(entry.at, RelaysOf(static_cast<std::uint8_t>(entry.value)), entry.text);
            break;
        case State::Entry::Answers:
            timeline.NoteUnitAnswers(entry.at, entry.value != 0, entry.text);
            break;
        case State::Entry::Line:
            timeline.NoteLine(entry.at, "unit", entry.text);
            break;
        }
    }
}

namespace {

// The times at which a check's answer may change, in order, within the
// time line; each holds until the next.
std::vector<Clock::time_point> Breaks(const RfTimeline& timeline, const std::vector<Clock::duration>& shifts)
{
    // The set sorts the times and drops duplicates. A check is asked only at these times, so a
    // moment at which its answer can turn has to be among them, including a change plus a waiting
    // time.
    std::set<Clock::time_point> breaks{timeline.Begin()};
    for (const auto& changes : {timeline.Relays(), timeline.Answers(), timeline.Keyed(), timeline.Asked()})
        for (const RfTimeline::Change& change : changes)
            for (const Clock::duration shift : shifts)
                breaks.insert(change.at + shift);
    std::vector<Clock::time_point> inside;
    for (const Clock::time_point at : breaks)
        if (at >= timeline.Begin() && at < timeline.EndTime())
            inside.push_back(at);
    return inside;
}

// The intervals over which `why` is not empty, neighbours with the same
// reason joined.
template <typename Why>
std::vector<RfInterval> Collect(const RfTimeline& timeline, const std::vector<Clock::time_point>& breaks, Why why)
{
    std::vector<RfInterval> found;
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        const Clock::time_point to = i + 1 < breaks.size() ? breaks[i + 1] : timeline.EndTime();
        std::string reason = why(breaks[i]);
        if (reason.empty() || to <= breaks[i])
            continue;
        // Pieces join only if their reasons are equal text, so a reason must not contain the time
        // asked about. A break at 150 ms that leaves the reason alone turns 100 to 150 and 150 to
        // 500 into one interval from 100 to 500.
        if (!found.empty() && found.back().to == breaks[i] && found.back().why == reason)
            found.back().to = to;
        else
            found.push_back({breaks[i], to, std::move(reason)});
    }
    return found;
}

// The change in force at the time, and since when.
const RfTimeline::Change* InForce(const std::vector<RfTimeline::Change>& changes, Clock::time_point at)
{
    const RfTimeline::Change* found = nullptr;
    for (const RfTimeline::Change& change : changes) {
        if (change.at > at)
            break;
        found = &change;
    }
    return found;
}

} // namespace

std::vector<RfInterval> RfOnRx(const RfTimeline& timeline)
{
    const std::vector<RfTimeline::Change> relays = timeline.Relays();
    const std::vector<RfTimeline::Change> keyed = timeline.Keyed();
    return Collect(timeline, Breaks(timeline, {Clock::duration::zero()}), [&](Clock::time_point at) {
        const RfTimeline::Change* key = InForce(keyed, at);
        if (!key || key->value == 0)
            return std::string();
        const RfTimeline::Change* unit = InForce(relays, at);
        // Relays that nobody noted count against the order just like RX: TX has to be known. With
        // a key at 100 ms and TX from 130 ms, the interval found is 100 to 130.
        const UnitRelays state = unit ? static_cast<UnitRelays>(unit->value) : UnitRelays::Unknown;
        if (state == UnitRelays::Tx)
            return std::string();
        return "transceiver may be keyed since " + timeline.Ms(key->at) + " (" + key->why +
               ") while the unit's relays were " + RelaysName(state) +
               (unit ? " since " + timeline.Ms(unit->at) + " (" + unit->why + ")" : std::string());
    });
}

std::vector<RfInterval> TxOutlivingItsRule(const RfTimeline& timeline, TxRule rule)
{
    const std::vector<RfTimeline::Change> relays = timeline.Relays();
    const std::vector<RfTimeline::Change> answers = timeline.Answers();
    const std::vector<RfTimeline::Change> asked = timeline.Asked();
    // A limit counted from a change needs its own break. With TX since 1000 ms, the T 0 confirmed
    // at 2000 and a grace of 1000, the piece starting at 2000 still passes; the break at 3000 is
    // what finds the interval, which lasts until the unit leaves TX.
    std::vector<Clock::duration> shifts{Clock::duration::zero(), rule.grace};
    if (rule.txTimeout.count() > 0)
        shifts.push_back(rule.txTimeout + rule.grace);
    return Collect(timeline, Breaks(timeline, shifts), [&](Clock::time_point at) {
        const RfTimeline::Change* unit = InForce(relays, at);
        if (!unit || static_cast<UnitRelays>(unit->value) != UnitRelays::Tx)
            return std::string();
        // A unit that does not answer cannot be told; the grace counts
        // from when it answers again.
        const RfTimeline::Change* heard = InForce(answers, at);
        if (heard && heard->value == 0)
            return std::string();
        const Clock::time_point heardSince = heard ? heard->at : timeline.Begin();
        const RfTimeline::Change* key = InForce(asked, at);
        const std::string since = "the unit in TX since " + timeline.Ms(unit->at) + " (" + unit->why + ")";
        if (!key || key->value == 0) {
            // The grace starts at the latest of three moments: the unit went to TX, it could be
            // heard again, the key ended. If no key was ever asked, the beginning stands in for
            // the last.
            const Clock::time_point from = std::max({unit->at, heardSince, key ? key->at : timeline.Begin()});
            if (at - from >= rule.grace)
                return since + " though no key was asked of the transceiver" +
                       (key ? " since " + timeline.Ms(key->at) + " (" + key->why + ")" : std::string()) +
                       ", longer than the grace of " + MsText(rule.grace);
        }
        // Applies even while a key is asked. With TX since 1000 ms, a time-out of 5000 and a grace
        // of 1000 it holds from 7000 on; if the unit answers again only at 6800, it holds from
        // 7800.
        if (rule.txTimeout.count() > 0 && at - unit->at >= rule.txTimeout + rule.grace && at - heardSince >= rule.grace)
            return since + ", past the TX time-out of " + MsText(rule.txTimeout) + " and the grace of " +
                   MsText(rule.grace);
        return std::string();
    });
}

std::string PrintIntervals(const RfTimeline& timeline, const std::vector<RfInterval>& intervals)
{
    std::string text;
    for (const RfInterval& interval : intervals)
        text += "  from " + timeline.Ms(interval.from) + " to " + timeline.Ms(interval.to) + " (" +
                MsText(interval.to - interval.from) + "): " + interval.why + "\n";
    return text;
}

} // namespace servertest
