/*
 * Plays the station behind the server's front end: it answers requests from a small table of state
 * and records what came in. Handle records the request, works out its answer under the lock, and
 * then gives it to done at once, after a timer, or not until AnswerKept, as SetTiming chose.
 * Finish closes the count of open requests per client before it calls done. The readers return
 * copies taken under the same lock, and the Wait methods sleep on a condition that Handle and
 * ClientGone signal.
 */
#include "tests/server/support/table_station.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <fstream>
#include <memory>
#include <utility>

namespace servertest {

namespace asio = boost::asio;
using server::rigctl::Answer;
using server::rigctl::Request;
using server::rigctl::Rprt;
namespace rprt = server::rigctl::rprt;

namespace {

Answer Values(std::vector<std::string> texts)
{
    Answer answer;
    for (std::string& text : texts)
        answer.values.push_back({"", std::move(text)});
    return answer;
}

} // namespace

std::vector<std::string> RecordedDumpState()
{
    std::ifstream file(ZORVANE_SERVER_TEST_DATA "/dump_state_rigctld_dummy.txt");
    std::vector<std::string> lines;
    // Lines starting with '#' are notes in the data file and not part of the answer.
    for (std::string line; std::getline(file, line);)
        if (!line.starts_with('#'))
            lines.push_back(line);
    return lines;
}

TableStation::TableStation(asio::io_context& io) : m_io(io), m_dumpState(RecordedDumpState()) {}

void TableStation::SetTiming(Timing timing, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_timing = timing;
    m_delay = delay;
}

// Reads and changes the station's state without locking, so the caller must hold m_mutex, as
// Handle does.
Answer TableStation::AnswerTo(const Request& request)
{
    const std::string& name = request.name;
    const std::vector<std::string>& args = request.args;
    if (name == "chk_vfo")
        return Values({"0"});
    if (name == "dump_state")
        return Values(m_dumpState);
    if (name == "get_vfo")
        return Values({"VFOA"});
    // Accepted without being kept: a later get_vfo still answers VFOA.
    if (name == "set_vfo" || name == "set_split_vfo" || name == "set_powerstat")
        return Answer{};
    if (name == "get_split_vfo")
        return Values({"0", "VFOA"});
    if (name == "get_powerstat")
        return Values({"1"});
    if (name == "get_freq")
        return Values({m_frequency});
    if (name == "set_freq") {
        // Keeps whole hertz: "145000000.000000" becomes "145000000". Without a point, find gives
        // npos and the whole text is taken.
        m_frequency = args.at(0).substr(0, args.at(0).find('.'));
        return Answer{};
    }
    if (name == "get_mode")
        return Values({m_mode, m_passband});
    if (name == "set_mode") {
        m_mode = args.at(0);
        m_passband = args.at(1);
        return Answer{};
    }
    if (name == "get_vfo_info")
        return Values({m_frequency, m_mode, m_passband, "0", "0"});
    if (name == "get_ptt")
        return Values({m_ptt});
    if (name == "set_ptt") {
        // Exactly one digit from 0 to 3 is taken; "4", "10" or an empty text is refused and leaves
        // the PTT as it was. The size is tested first, so the character exists when it is read.
        if (args.at(0).size() != 1 || args.at(0)[0] < '0' || args.at(0)[0] > '3')
            return Rprt(rprt::kInvalid);
        m_ptt = args.at(0);
        return Answer{};
    }
    return Rprt(rprt::kNotAvailable);
}

void TableStation::Handle(const Request& request, const server::Client& client, Done done)
{
    Answer answer;
    Timing timing;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({client, request});
        const int atOnce = ++m_atOnce[client.id];
        m_mostAtOnce = std::max(m_mostAtOnce, atOnce);
        // The state changes when the request arrives, not when its answer goes out, so Ptt can
        // show a new value while the answer is still delayed or kept.
        answer = AnswerTo(request);
        timing = m_timing;
        delay = m_delay;
        if (timing == Timing::Never)
            m_kept.push_back(std::move(done));
    }
    // Signalled before the answer is given, so a test in WaitRequests can wake while the request
    // is still open.
    m_changed.notify_all();
    if (timing == Timing::Never)
        return;
    if (timing == Timing::Inline) {
        Finish(client.id, std::move(done), std::move(answer));
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(m_io, delay);
    // The handler holds the timer's shared pointer, which keeps it alive until it fires. Even with
    // a delay of 0 the answer comes from the io_context and not from inside Handle.
    timer->async_wait([this, timer, id = client.id, done = std::move(done), answer = std::move(answer)](
                          const boost::system::error_code&) mutable { Finish(id, std::move(done), std::move(answer)); });
}

void TableStation::AnswerKept(const Answer& answer)
{
    std::vector<Done> kept;
    {
        std::lock_guard lock(m_mutex);
        // Taking the list and emptying it in one step under the lock means that a second call does
        // not answer the same requests again.
        kept = std::exchange(m_kept, {});
    }
    // Posted, so that the dones run on the io_context's thread although a test calls this from its
    // own.
    for (Done& done : kept)
        asio::post(m_io, [done = std::move(done), answer]() { done(answer); });
}

void TableStation::Finish(std::uint64_t client, Done done, Answer answer)
{
    {
        std::lock_guard lock(m_mutex);
        // Counted down before done is called, because done may bring the client's next request
        // straight back into Handle, which would then count two at once instead of one.
        --m_atOnce[client];
    }
    // Called without the lock: a request handled from inside done locks m_mutex again, which a
    // plain mutex does not allow on the same thread.
    done(std::move(answer));
}

void TableStation::ClientGone(const server::Client& client, bool orderly)
{
    {
        std::lock_guard lock(m_mutex);
        m_gone.push_back({client, orderly});
    }
    m_changed.notify_all();
}

std::vector<TableStation::Seen> TableStation::Requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<TableStation::Gone> TableStation::GoneClients() const
{
    std::lock_guard lock(m_mutex);
    return m_gone;
}

std::vector<std::string> TableStation::RequestNames(std::uint64_t client) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const Seen& seen : m_requests) {
        if (client != 0 && seen.client.id != client)
            continue;
        // Builds texts like "set_mode FM 15000", the name and its arguments with one blank between
        // them.
        std::string name = seen.request.name;
        for (const std::string& arg : seen.request.args)
            name += " " + arg;
        names.push_back(name);
    }
    return names;
}

std::string TableStation::Ptt() const
{
    std::lock_guard lock(m_mutex);
    return m_ptt;
}

int TableStation::MostAtOnce() const
{
    std::lock_guard lock(m_mutex);
    return m_mostAtOnce;
}

bool TableStation::WaitGone(std::size_t count, std::chrono::milliseconds patience) const
{
    std::unique_lock lock(m_mutex);
    // The condition is tested before sleeping, so clients already gone count, and `count` is the
    // total since the station was made, not the number still to come.
    return m_changed.wait_for(lock, patience, [&] { return m_gone.size() >= count; });
}

bool TableStation::WaitRequests(std::size_t count, std::chrono::milliseconds patience) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, patience, [&] { return m_requests.size() >= count; });
}

} // namespace servertest
