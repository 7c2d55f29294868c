/*
 * Handle runs under m_mutex: it records the request, chooses an answer and either posts the
 * completion to the io_context or, while holding, keeps the pair in m_held for ReleaseHeld to
 * post. The answer is AnswerNextWith's bytes if there are any, otherwise that of Answer, which
 * looks first for a planned failure and then at the stored values. The same mutex guards settings,
 * values and records, and each new record signals m_changed, on which the WaitFor methods sleep.
 */
#include "tests/server/support/test_station.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace servertest {

namespace rigctl = server::rigctl;

namespace {

rigctl::Answer Got(std::vector<rigctl::Value> values)
{
    rigctl::Answer answer;
    answer.values = std::move(values);
    return answer;
}

// The answer as the transceiver's rigctld writes it in the normal form.
std::string NormalForm(const rigctl::Request& request, const rigctl::Answer& answer)
{
    // A set answers with its code alone, and so does a failed get; a get that succeeded has no
    // RPRT line. With the starting values get_mode becomes USB and 2400, each ending its own line.
    if (request.isSet || answer.rprt != rigctl::rprt::kOk)
        return "RPRT " + std::to_string(answer.rprt) + "\n";
    std::string text;
    for (const rigctl::Value& value : answer.values)
        text += value.text + "\n";
    return text;
}

} // namespace

TestStation::TestStation(boost::asio::io_context& io) : m_io(io) {}

// The caller must hold m_mutex. A set request with the wrong number of arguments matches none of
// the branches and ends as kNotAvailable, like an unknown name.
rigctl::Answer TestStation::Answer(const rigctl::Request& request)
{
    const auto failing = m_failNext.find(request.name);
    if (failing != m_failNext.end()) {
        const int code = failing->second;
        m_failNext.erase(failing);
        return rigctl::Rprt(code);
    }
    const std::vector<std::string>& args = request.args;
    if (request.name == "get_freq")
        return Got({{"Frequency", m_values.frequency}});
    if (request.name == "set_freq" && args.size() == 1) {
        m_values.frequency = args[0];
        return rigctl::Rprt(rigctl::rprt::kOk);
    }
    if (request.name == "get_mode")
        return Got({{"Mode", m_values.mode}, {"Passband", m_values.passband}});
    if (request.name == "set_mode" && args.size() == 2) {
        m_values.mode = args[0];
        // A passband of -1 changes the mode alone: after USB and 2400, set_mode with CW and -1
        // leaves 2400 in place.
        if (args[1] != "-1")
            m_values.passband = args[1];
        return rigctl::Rprt(rigctl::rprt::kOk);
    }
    if (request.name == "get_ptt")
        return Got({{"PTT", m_values.ptt}});
    if (request.name == "set_ptt" && args.size() == 1) {
        if (args[0] != "0" && args[0] != "1" && args[0] != "2" && args[0] != "3")
            return rigctl::Rprt(rigctl::rprt::kInvalid);
        m_values.ptt = args[0];
        return rigctl::Rprt(rigctl::rprt::kOk);
    }
    if (request.name == "get_split_vfo")
        return Got({{"Split", m_values.split}, {"TX VFO", "VFOA"}});
    return rigctl::Rprt(rigctl::rprt::kNotAvailable);
}

void TestStation::Handle(const rigctl::Request& request, const server::Client& client, Done done)
{
    std::lock_guard lock(m_mutex);
    m_requests.push_back({request, client});
    rigctl::Answer answer;
    // These bytes replace the whole step, so a failure planned with FailNext stays planned for a
    // later request of its name.
    if (m_nextRaw) {
        answer.raw = std::move(*m_nextRaw);
        m_nextRaw.reset();
    } else {
        answer = Answer(request);
        if (m_raw)
            answer.raw = NormalForm(request, answer);
    }
    m_changed.notify_all();
    // Hold(false) posts nothing by itself: what is in m_held stays until ReleaseHeld, and newer
    // answers can go out before it.
    if (m_hold) {
        m_held.emplace_back(std::move(done), std::move(answer));
        return;
    }
    // post never runs the handler inside this call, so done does not run under the lock taken
    // above and may lead to another Handle.
    boost::asio::post(m_io, [done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void TestStation::ClientGone(const server::Client& client, bool orderly)
{
    std::lock_guard lock(m_mutex);
    m_gone.push_back({client, orderly});
    m_changed.notify_all();
}

void TestStation::Set(const Values& values)
{
    std::lock_guard lock(m_mutex);
    m_values = values;
}

TestStation::Values TestStation::Get() const
{
    std::lock_guard lock(m_mutex);
    return m_values;
}

void TestStation::FailNext(const std::string& name, int code)
{
    std::lock_guard lock(m_mutex);
    m_failNext[name] = code;
}

void TestStation::AnswerRaw(bool raw)
{
    std::lock_guard lock(m_mutex);
    m_raw = raw;
}

void TestStation::AnswerNextWith(std::string raw)
{
    std::lock_guard lock(m_mutex);
    m_nextRaw = std::move(raw);
}

void TestStation::Hold(bool hold)
{
    std::lock_guard lock(m_mutex);
    m_hold = hold;
}

void TestStation::ReleaseHeld()
{
    std::lock_guard lock(m_mutex);
    for (auto& held : m_held)
        boost::asio::post(m_io, [done = std::move(held.first), answer = std::move(held.second)] { done(answer); });
    m_held.clear();
}

std::vector<TestStation::Asked> TestStation::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<TestStation::Gone> TestStation::GoneClients() const
{
    std::lock_guard lock(m_mutex);
    return m_gone;
}

bool TestStation::WaitForGone(std::size_t count, std::chrono::milliseconds deadline) const
{
    // The count covers every client gone since construction, so a departure before the wait begins
    // still counts.
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [&] { return m_gone.size() >= count; });
}

bool TestStation::WaitForRequests(std::size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, deadline, [&] { return m_requests.size() >= count; });
}

} // namespace servertest
