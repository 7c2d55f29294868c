/*
 * Each request goes through Handle, which records it and works out its answer under m_mutex, then
 * passes that answer to done inline, through the io_context, or after a release. All three routes
 * end in Finish, which takes the client's count down before it calls done. The setters change what
 * the next Handle sees, and the waits sleep on m_changed until Handle or ClientGone has added a
 * record. Posted and timed answers hold a plain pointer to the station, so it has to outlive the
 * handlers that the io_context may still run.
 */
#include "tests/server/support/fake_station.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <fstream>
#include <memory>

namespace servertest {

namespace asio = boost::asio;
namespace rigctl = server::rigctl;

namespace {

rigctl::Answer Got(std::vector<std::string> texts)
{
    rigctl::Answer answer;
    for (std::string& text : texts)
        answer.values.push_back({"", std::move(text)});
    return answer;
}

// The answer as the transceiver's rigctld writes it in the normal form.
std::string NormalForm(const rigctl::Request& request, const rigctl::Answer& answer)
{
    // A successful get has no RPRT line, only its values: get_mode at the defaults gives
    // "USB\n2400\n". A set, or any failure, gives the RPRT line alone.
    if (request.isSet || answer.rprt != rigctl::rprt::kOk)
        return "RPRT " + std::to_string(answer.rprt) + "\n";
    std::string text;
    for (const rigctl::Value& value : answer.values)
        text += value.text + "\n";
    return text;
}

} // namespace

std::vector<std::string> RecordedDumpState()
{
    std::ifstream file(ZORVANE_SERVER_TEST_DATA "/dump_state_rigctld_dummy.txt");
    std::vector<std::string> lines;
    // A file that did not open fails the first getline, so the loop body never runs. Lines
    // starting with '#' are notes in the file and never reach a client.
    for (std::string line; std::getline(file, line);)
        if (!line.starts_with('#'))
            lines.push_back(line);
    return lines;
}

FakeStation::FakeStation(asio::io_context& io, Timing timing) : FakeStation(io, Values{}, timing) {}

FakeStation::FakeStation(asio::io_context& io, Values values, Timing timing)
    : m_io(io), m_values(std::move(values)), m_timing(timing), m_dumpState(RecordedDumpState())
{
}

// Handle calls this with m_mutex held. It must not call Get, Set or anything else here that locks,
// because std::mutex cannot be locked twice by one thread.
rigctl::Answer FakeStation::AnswerTo(const rigctl::Request& request)
{
    // Looked up before any name is handled, so a failing set leaves m_values alone. The entry is
    // erased on use: after FailNext("set_freq", -9) the first set_freq fails and the second one
    // stores its frequency.
    const auto failing = m_failNext.find(request.name);
    if (failing != m_failNext.end()) {
        const int code = failing->second;
        m_failNext.erase(failing);
        return rigctl::Rprt(code);
    }
    const std::string& name = request.name;
    const std::vector<std::string>& args = request.args;
    if (name == "chk_vfo")
        return Got({"0"});
    if (name == "dump_state")
        return Got(m_dumpState);
    if (name == "get_vfo")
        return Got({"VFOA"});
    // Accepted without being stored: after a set_split_vfo, get_split_vfo still reports
    // m_values.split.
    if (name == "set_vfo" || name == "set_split_vfo" || name == "set_powerstat")
        return rigctl::Answer{};
    if (name == "get_split_vfo")
        return Got({m_values.split, "VFOA"});
    if (name == "get_powerstat")
        return Got({"1"});
    if (name == "get_freq")
        return Got({m_values.frequency});
    // The text is stored as it came, unparsed. With any other number of arguments the request
    // falls through to kNotAvailable at the end, as set_mode and set_ptt do too.
    if (name == "set_freq" && args.size() == 1) {
        m_values.frequency = args[0];
        return rigctl::Answer{};
    }
    if (name == "get_mode")
        return Got({m_values.mode, m_values.passband});
    if (name == "set_mode" && args.size() == 2) {
        m_values.mode = args[0];
        // A passband of "-1" keeps the present one: from USB 2400, "set_mode CW -1" gives CW 2400.
        if (args[1] != "-1")
            m_values.passband = args[1];
        return rigctl::Answer{};
    }
    if (name == "get_vfo_info")
        return Got({m_values.frequency, m_values.mode, m_values.passband, "0", "0"});
    if (name == "get_ptt")
        return Got({m_values.ptt});
    if (name == "set_ptt" && args.size() == 1) {
        if (args[0] != "0" && args[0] != "1" && args[0] != "2" && args[0] != "3")
            return rigctl::Rprt(rigctl::rprt::kInvalid);
        m_values.ptt = args[0];
        return rigctl::Answer{};
    }
    return rigctl::Rprt(rigctl::rprt::kNotAvailable);
}

void FakeStation::Handle(const rigctl::Request& request, const server::Client& client, Done done)
{
    rigctl::Answer answer;
    Timing timing;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({client, request});
        // Counts this request before taking the maximum: a client's second request, arriving while
        // its first is unanswered, makes the count 2.
        m_mostAtOnce = std::max(m_mostAtOnce, ++m_atOnce[client.id]);
        // This path skips AnswerTo, so a pending FailNext is not used up and waits for a later
        // request.
        if (m_nextRaw) {
            answer.raw = std::move(*m_nextRaw);
            m_nextRaw.reset();
        } else {
            answer = AnswerTo(request);
            if (m_raw)
                answer.raw = NormalForm(request, answer);
        }
        // Copied under the lock so that a SetTiming from another thread cannot split the decision:
        // once done and answer have moved into m_held, the switch below must also see Held.
        timing = m_timing;
        delay = m_delay;
        // Stored under the same lock as the record in m_requests, so a test woken by WaitRequests
        // finds the request here when it calls ReleaseHeld.
        if (timing == Timing::Held)
            m_held.push_back({client.id, std::move(done), std::move(answer)});
    }
    m_changed.notify_all();
    switch (timing) {
    case Timing::Held:
        return;
    case Timing::Inline:
        Finish(client.id, done, answer);
        return;
    case Timing::Later:
        break;
    }
    if (delay.count() == 0) {
        asio::post(m_io, [this, id = client.id, done = std::move(done), answer = std::move(answer)] {
            Finish(id, done, answer);
        });
        return;
    }
    // The handler owns the timer it waits on. Without that copy the timer would be destroyed on
    // return, which cancels the wait.
    auto timer = std::make_shared<asio::steady_timer>(m_io, delay);
    timer->async_wait([this, timer, id = client.id, done = std::move(done), answer = std::move(answer)](
                          const boost::system::error_code&) { Finish(id, done, answer); });
}

void FakeStation::ReleaseHeld()
{
    Release(std::nullopt);
}

void FakeStation::ReleaseHeld(const rigctl::Answer& instead)
{
    Release(instead);
}

void FakeStation::Release(const std::optional<rigctl::Answer>& instead)
{
    std::vector<Held> held;
    {
        std::lock_guard lock(m_mutex);
        // Takes the whole list in one step; a request held after this waits for the next release.
        held = std::exchange(m_held, {});
    }
    for (Held& one : held) {
        if (instead)
            one.answer = *instead;
        // Posted, so done runs on a thread that runs the io_context, not on the test's thread that
        // called ReleaseHeld.
        asio::post(m_io, [this, one = std::move(one)] { Finish(one.client, one.done, one.answer); });
    }
}

// The count goes down first because done may lead straight to the client's next Handle, which
// would otherwise count two at once. The lock is released before done for the same reason, as
// Handle takes it again.
void FakeStation::Finish(std::uint64_t client, const Done& done, const rigctl::Answer& answer)
{
    {
        std::lock_guard lock(m_mutex);
        --m_atOnce[client];
    }
    done(answer);
}

void FakeStation::ClientGone(const server::Client& client, bool orderly)
{
    {
        std::lock_guard lock(m_mutex);
        m_gone.push_back({client, orderly});
    }
    m_changed.notify_all();
}

// Applies to requests handled from now on; those already held or posted keep their course. Leaving
// out the delay sets it back to zero.
void FakeStation::SetTiming(Timing timing, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_timing = timing;
    m_delay = delay;
}

void FakeStation::Set(const Values& values)
{
    std::lock_guard lock(m_mutex);
    m_values = values;
}

FakeStation::Values FakeStation::Get() const
{
    std::lock_guard lock(m_mutex);
    return m_values;
}

void FakeStation::FailNext(const std::string& name, int code)
{
    std::lock_guard lock(m_mutex);
    // A second call for the same name before the first is used replaces its code, so still only
    // one request fails.
    m_failNext[name] = code;
}

void FakeStation::AnswerRaw(bool raw)
{
    std::lock_guard lock(m_mutex);
    m_raw = raw;
}

void FakeStation::AnswerNextWith(std::string raw)
{
    std::lock_guard lock(m_mutex);
    m_nextRaw = std::move(raw);
}

std::vector<FakeStation::Asked> FakeStation::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::string> FakeStation::RequestNames(std::uint64_t client) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const Asked& asked : m_requests) {
        if (client != 0 && asked.client.id != client)
            continue;
        std::string name = asked.request.name;
        for (const std::string& arg : asked.request.args)
            name += " " + arg;
        names.push_back(name);
    }
    return names;
}

std::vector<FakeStation::Gone> FakeStation::GoneClients() const
{
    std::lock_guard lock(m_mutex);
    return m_gone;
}

int FakeStation::MostAtOnce() const
{
    std::lock_guard lock(m_mutex);
    return m_mostAtOnce;
}

bool FakeStation::WaitGone(std::size_t count, std::chrono::milliseconds patience) const
{
    std::unique_lock lock(m_mutex);
    // Compares with the total since construction, as the records are never cleared: after two
    // clients have left, waiting for one more means a count of 2 + 1 = 3. A count already reached
    // returns at once.
    return m_changed.wait_for(lock, patience, [&] { return m_gone.size() >= count; });
}

bool FakeStation::WaitRequests(std::size_t count, std::chrono::milliseconds patience) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, patience, [&] { return m_requests.size() >= count; });
}

} // namespace servertest
