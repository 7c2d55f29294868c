#include "server/ptt/PttSequencer.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <charconv>
#include <string_view>
#include <utility>

#include "link/UnitProtocol.h"
#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/upstream/UpstreamRig.h"

namespace server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The answer a client waits for, given once: by the command's end or by
// the answer time-out, whichever comes first.
struct PttSequencer::PendingAnswer {
    PendingAnswer(asio::io_context& io, Reply r) : reply(std::move(r)), timer(io) {}
    Reply reply;
    asio::steady_timer timer;
    bool answered = false;

    // False when the client had its answer already.
    bool Give(rigctl::Answer answer)
    {
        timer.cancel();
        if (answered)
            return false;
        answered = true;
        Reply taken = std::move(reply);
        taken(std::move(answer));
        return true;
    }
};

namespace {

// "0.4 ms", "152.3 ms": a cycle on a good line takes well under one.
std::string TimeSince(Clock::time_point start)
{
    return DurationText(Clock::now() - start);
}

UnitState StateFromByte(unsigned char state)
{
    if (state == protocol::kStateReceive)
        return UnitState::Receive;
    if (state == protocol::kStateTransmit)
        return UnitState::Transmit;
    return UnitState::Other;
}

std::string AnswerText(const rigctl::Answer& answer)
{
    if (answer.raw) {
        std::string text = *answer.raw;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    return "RPRT " + std::to_string(answer.rprt);
}

// The transceiver's answer to a PTT command as its code: RPRT 0 is the only
// success; another RPRT is its error; anything else is no answer a PTT
// command may have (it counts as refused), and no answer at all is -5
// when it came too late, -6 when the link failed. The client gets the
// code in its own form, never the transceiver's bytes: an extended request
// wants an extended answer, and an answer that is not an RPRT must not
// pass for a success.
// What the transceiver answers to T n: one line, RPRT n.
const rigctl::AnswerShape kPttAnswer{rigctl::AnswerShape::Kind::Lines, 1};

rigctl::Answer UpstreamAnswer(const UpstreamRig::Result& result)
{
    if (!result.ok)
        return rigctl::Rprt(result.TimedOut() ? rigctl::rprt::kTimeout : rigctl::rprt::kIo);
    std::string_view line = result.answer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    const std::optional<int> code = rigctl::ReadRprt(line);
    return rigctl::Rprt(code ? *code : rigctl::rprt::kRejected);
}

bool UpstreamAccepted(const UpstreamRig::Result& result)
{
    return result.ok && UpstreamAnswer(result).rprt == rigctl::rprt::kOk;
}

} // namespace

const char* UnitStateName(UnitState state)
{
    switch (state) {
    case UnitState::Receive:
        return "RX";
    case UnitState::Transmit:
        return "TX";
    case UnitState::Other:
        return "neither RX nor TX";
    case UnitState::Unknown:
        break;
    }
    return "unknown";
}

PttSequencer::PttSequencer(asio::io_context& io, UnitWorker& unit, UpstreamRig* upstream, SequencerSettings settings)
    : m_io(io), m_unit(unit), m_upstream(upstream), m_settings(settings), m_pollTimer(io), m_scanTimer(io),
      m_txTimer(io), m_stepTimer(io), m_upstreamTimer(io)
{
}

PttSequencer::~PttSequencer()
{
    *m_alive = false;
}

void PttSequencer::Start()
{
    if (m_upstream)
        ArmUpstreamWatch();
    if (m_settings.fixedPort) {
        m_unitKnown = true;
        m_pollDue = m_settings.poll.count() > 0; // learn the state at once
    } else {
        m_scanDue = true;
    }
    Pump();
}

int PttSequencer::PttValue() const
{
    return m_state == UnitState::Transmit ? m_keyValue : 0;
}

void PttSequencer::SetPtt(int value, const Client& client, Reply reply)
{
    Job job;
    job.key = value != 0;
    job.value = value;
    job.client = client;
    job.origin = Origin::Client;
    job.arrived = Clock::now();
    job.answer = std::make_shared<PendingAnswer>(m_io, std::move(reply));

    if (m_stopping) {
        std::shared_ptr<PendingAnswer> answer = job.answer;
        asio::post(m_io, [answer] { answer->Give(rigctl::Rprt(rigctl::rprt::kIo)); });
        return;
    }
    // Every client has its answer in time, whatever the unit does.
    std::weak_ptr<PendingAnswer> weak = job.answer;
    const std::string what = Describe(job);
    job.answer->timer.expires_after(m_settings.answerWithin);
    job.answer->timer.async_wait([weak, what, within = m_settings.answerWithin](const boost::system::error_code& ec) {
        if (ec)
            return;
        if (std::shared_ptr<PendingAnswer> answer = weak.lock()) {
            if (answer->Give(rigctl::Rprt(rigctl::rprt::kTimeout)))
                Log(LogKind::PttFault, what + ": answered RPRT -5 after " + DurationText(within) +
                    ", the command goes on");
        }
    });
    Enqueue(std::move(job));
}

void PttSequencer::Enqueue(Job job)
{
    // The latest PTT command wins over the clients' commands still waiting
    // to start. A fail-safe's RX is never dropped: a client that keys after
    // it keys again after it.
    std::deque<Job> kept;
    for (Job& waiting : m_queue) {
        if (waiting.origin != Origin::Client) {
            kept.push_back(std::move(waiting));
            continue;
        }
        if (waiting.answer && waiting.answer->Give(rigctl::Rprt(rigctl::rprt::kRejected)))
            Log(LogKind::Refusal, Describe(waiting) + ": superseded by " + Describe(job) + ", answered RPRT -9");
    }
    m_queue = std::move(kept);
    m_queue.push_back(std::move(job));
    // Not from inside SetPtt: the reply may come at once.
    std::weak_ptr<bool> alive = m_alive;
    asio::post(m_io, [this, alive] {
        if (alive.lock())
            Pump();
    });
}

void PttSequencer::Pump()
{
    if (m_busy)
        return;
    if (!m_queue.empty()) {
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        m_running = job;
        if (job.key)
            RunKey(job);
        else
            RunUnkey(job);
        return;
    }
    if (m_stopping) {
        if ((m_keyedByUs && m_state != UnitState::Receive) || UpstreamOwed()) {
            Job job;
            job.origin = Origin::Shutdown;
            job.arrived = Clock::now();
            // Once: whatever the unit and the transceiver answer, the
            // program ends.
            m_keyedByUs = false;
            m_upstreamMayBeKeyed = false;
            m_busy = true;
            m_running = job;
            RunUnkey(job);
            return;
        }
        if (m_shutdownDone) {
            auto done = std::move(m_shutdownDone);
            m_shutdownDone = nullptr;
            asio::post(m_io, std::move(done));
        }
        return;
    }
    if (UpstreamOwed() && !(m_keyedByUs && m_state == UnitState::Transmit) && m_upstream->Connected()) {
        // A T 0 the transceiver never confirmed: say it again now that it
        // can be heard. The unit is in RX already; the sequence repeats it.
        Job job;
        job.origin = Origin::UpstreamRetry;
        job.arrived = Clock::now();
        m_busy = true;
        m_running = job;
        Log(LogKind::FailSafe, Describe(job) + ": sending T 0 again");
        RunUnkey(job);
        return;
    }
    if (m_scanDue) {
        m_scanDue = false;
        RunScan();
        return;
    }
    if (m_pollDue) {
        m_pollDue = false;
        RunPoll();
    }
}

void PttSequencer::Idle()
{
    m_busy = false;
    m_running.reset();
    Pump();
}

int PttSequencer::CycleError(const CycleResult& result)
{
    return result.outcome == CycleResult::Outcome::NoAnswer ? rigctl::rprt::kTimeout : rigctl::rprt::kIo;
}

void PttSequencer::RunKey(const Job& job)
{
    if (!m_unitKnown) {
        Finish(job, rigctl::Rprt(rigctl::rprt::kIo), "no unit");
        Idle();
        return;
    }
    if (m_upstream && !m_upstream->Connected()) {
        Finish(job, rigctl::Rprt(rigctl::rprt::kIo), "no transceiver, the unit stays as it is");
        Idle();
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_unit.Command(UnitCommand::Transmit, [this, alive, job](const CycleResult& result) {
        if (!alive.lock())
            return;
        Update(result);
        if (result.outcome != CycleResult::Outcome::Reported) {
            Finish(job, rigctl::Rprt(CycleError(result)), result.error.empty() ? "no answer from the unit" : result.error);
            Idle();
            return;
        }
        if (StateFromByte(result.state) != UnitState::Transmit) {
            Finish(job, rigctl::Rprt(rigctl::rprt::kRejected),
                   std::string("unit reported ") + UnitStateName(StateFromByte(result.state)));
            Idle();
            return;
        }
        if (!m_upstream) {
            m_keyedByUs = true;
            m_keyValue = job.value;
            if (job.origin == Origin::Client)
                m_lastKeyer = job.client.id;
            Finish(job, rigctl::Rprt(rigctl::rprt::kOk), "unit reported TX");
            Idle();
            return;
        }
        KeyUpstream(job);
    });
}

void PttSequencer::KeyUpstream(const Job& job)
{
    // The unit is in TX now, keyed by us whatever follows.
    m_keyedByUs = true;
    std::weak_ptr<bool> alive = m_alive;
    m_stepTimer.expires_after(m_settings.lead);
    m_stepTimer.async_wait([this, alive, job](const boost::system::error_code&) {
        if (!alive.lock())
            return;
        // A stop that began during the lead: the transceiver stays unkeyed,
        // and the shutdown brings the unit back to RX.
        if (m_stopping) {
            Finish(job, rigctl::Rprt(rigctl::rprt::kIo), "unit reported TX; stopping, transceiver not keyed");
            Idle();
            return;
        }
        m_upstreamMayBeKeyed = true;
        m_upstream->Send("T " + std::to_string(job.value), kPttAnswer, m_settings.upstreamDeadline,
                         [this, alive, job](UpstreamRig::Result result) {
                             if (!alive.lock())
                                 return;
                             if (UpstreamAccepted(result)) {
                                 m_keyValue = job.value;
                                 if (job.origin == Origin::Client)
                                     m_lastKeyer = job.client.id;
                                 Finish(job, UpstreamAnswer(result), "unit reported TX, transceiver keyed");
                                 Idle();
                                 return;
                             }
                             // The transceiver did not key: the unit must not stay in TX on its own.
                             // Too late or lost, it may still key: T 0 is owed, and is sent again once
                             // the link is back.
                             const rigctl::Answer answer = UpstreamAnswer(result);
                             const std::string why = result.ok ? "transceiver answered " + AnswerText(answer)
                                                               : "transceiver: " + result.error;
                             m_unit.Command(UnitCommand::Receive, [this, alive, job, answer, why](const CycleResult& r) {
                                 if (!alive.lock())
                                     return;
                                 Update(r);
                                 Finish(job, answer, why + "; unit back to " + UnitStateName(m_state));
                                 Idle();
                             });
                         });
    });
}

void PttSequencer::RunUnkey(const Job& job)
{
    if (!m_upstream) {
        UnkeyUnit(job, std::nullopt);
        return;
    }
    if (!m_upstream->Connected()) {
        UnkeyUnit(job, rigctl::Rprt(rigctl::rprt::kIo));
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_upstream->Send("T 0", kPttAnswer, m_settings.upstreamDeadline, [this, alive, job](UpstreamRig::Result result) {
        if (!alive.lock())
            return;
        // The tail counts from the transceiver's answer: it has stopped
        // transmitting by then.
        const rigctl::Answer answer = UpstreamAnswer(result);
        if (answer.rprt == rigctl::rprt::kOk)
            m_upstreamMayBeKeyed = false;
        else
            Log(job.origin == Origin::Client ? LogKind::PttFault : LogKind::FailSafeFault,
                Describe(job) + ": the transceiver did not confirm T 0 (" + AnswerText(answer) +
                "); it is sent again once the link answers");
        m_stepTimer.expires_after(m_settings.tail);
        m_stepTimer.async_wait([this, alive, job, answer](const boost::system::error_code&) {
            if (alive.lock())
                UnkeyUnit(job, answer);
        });
    });
}

void PttSequencer::UnkeyUnit(const Job& job, std::optional<rigctl::Answer> upstreamAnswer)
{
    if (!m_unitKnown) {
        Finish(job, rigctl::Rprt(rigctl::rprt::kIo), "no unit");
        Idle();
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_unit.Command(UnitCommand::Receive, [this, alive, job, upstreamAnswer](const CycleResult& result) {
        if (!alive.lock())
            return;
        Update(result);
        if (result.outcome != CycleResult::Outcome::Reported) {
            Finish(job, rigctl::Rprt(CycleError(result)), result.error.empty() ? "no answer from the unit" : result.error);
        } else if (StateFromByte(result.state) != UnitState::Receive) {
            Finish(job, rigctl::Rprt(rigctl::rprt::kRejected),
                   std::string("unit reported ") + UnitStateName(StateFromByte(result.state)));
        } else {
            m_keyedByUs = false;
            m_lastKeyer.reset();
            if (upstreamAnswer)
                Finish(job, *upstreamAnswer, "transceiver answered " + AnswerText(*upstreamAnswer) + ", unit reported RX");
            else
                Finish(job, rigctl::Rprt(rigctl::rprt::kOk), "unit reported RX");
        }
        Idle();
    });
}

void PttSequencer::Finish(const Job& job, rigctl::Answer answer, const std::string& outcome)
{
    ++m_completed;
    if (job.origin == Origin::Shutdown && answer.rprt != rigctl::rprt::kOk)
        m_shutdownConfirmed = false;
    if (job.origin == Origin::TxTimeout && m_state != UnitState::Receive && m_state != UnitState::Unknown)
        ArmTxTimeout(std::min(m_settings.txTimeout, kTxTimeoutRetry));
    const std::string text = AnswerText(answer);
    // A fail-safe is a warning even when it took: the journal's warnings
    // show every one.
    const bool took = answer.rprt == rigctl::rprt::kOk;
    const LogKind kind = job.origin == Origin::Client ? (took ? LogKind::Ptt : LogKind::PttFault)
                                                      : (took ? LogKind::FailSafe : LogKind::FailSafeFault);
    std::string line = Describe(job) + ": " + outcome + ", " + TimeSince(job.arrived);
    if (job.answer) {
        if (job.answer->Give(std::move(answer)))
            line += ", answered " + text;
        else
            line += " (already answered)";
    }
    Log(kind, line);
}

std::string PttSequencer::Describe(const Job& job) const
{
    const std::string asked = job.key ? "TX (T " + std::to_string(job.value) + ")" : "RX (T 0)";
    switch (job.origin) {
    case Origin::Client:
        return "PTT " + job.client.Label() + " asked " + asked;
    case Origin::ConnectionLost:
        return "PTT fail-safe: " + job.client.Label() + " went away without q while keyed, " + asked;
    case Origin::TxTimeout:
        return "PTT TX time-out: TX for " + DurationText(m_settings.txTimeout) + ", " + asked;
    case Origin::Shutdown:
        return "PTT shutdown: " + asked;
    case Origin::UpstreamRetry:
        return "PTT transceiver unkey owed: " + asked;
    }
    return "PTT";
}

void PttSequencer::RunPoll()
{
    if (!m_unitKnown) {
        Idle();
        return;
    }
    m_busy = true;
    std::weak_ptr<bool> alive = m_alive;
    m_unit.Command(UnitCommand::State, [this, alive](const CycleResult& result) {
        if (!alive.lock())
            return;
        Update(result);
        if (result.outcome != CycleResult::Outcome::Reported && !m_lost &&
            ++m_missedPolls >= m_settings.lostAfterPolls) {
            m_lost = true;
            Log(LogKind::Error, "unit on Com" + std::to_string(m_port) + " lost: " + std::to_string(m_missedPolls) +
                " polls without an answer");
            SetState(UnitState::Unknown);
            if (!m_settings.fixedPort) {
                m_unitKnown = false;
                m_unit.Forget();
                ArmScan(m_settings.rescan);
            }
        }
        ArmPoll();
        Idle();
    });
}

void PttSequencer::RunScan()
{
    m_busy = true;
    std::weak_ptr<bool> alive = m_alive;
    m_unit.Scan([this, alive](std::optional<int> found) {
        if (!alive.lock())
            return;
        if (found) {
            m_unitKnown = true;
            m_port = *found;
            m_lost = false;
            m_missedPolls = 0;
            m_reportedNoUnit = false;
            Log(LogKind::Info, "unit found on Com" + std::to_string(*found));
            m_pollDue = true;
        } else {
            if (!m_reportedNoUnit)
                Log(LogKind::Error, "no unit answers on Com1 to Com16; looking again every " +
                    DurationText(m_settings.rescan));
            m_reportedNoUnit = true;
            ArmScan(m_settings.rescan);
        }
        Idle();
    });
}

void PttSequencer::Update(const CycleResult& result)
{
    if (result.port != 0)
        m_port = result.port;
    if (result.outcome != CycleResult::Outcome::Reported)
        return;
    if (m_lost)
        Log(LogKind::Info, "unit on Com" + std::to_string(m_port) + " answers again");
    m_lost = false;
    m_missedPolls = 0;
    const UnitState state = StateFromByte(result.state);
    if (state != m_state && !m_running && m_state != UnitState::Unknown)
        Log(LogKind::Ptt, "unit on Com" + std::to_string(m_port) + " now reports " + UnitStateName(state));
    if (state == UnitState::Transmit && m_state != UnitState::Transmit && !m_running)
        m_keyValue = 1; // keyed from elsewhere
    if (state != UnitState::Transmit)
        m_keyedByUs = false;
    SetState(state);
}

void PttSequencer::SetState(UnitState state)
{
    const bool wasTransmitting = m_state == UnitState::Transmit;
    m_state = state;
    if (state == UnitState::Transmit && !wasTransmitting)
        ArmTxTimeout(m_settings.txTimeout);
    else if (state != UnitState::Transmit)
        m_txTimer.cancel();
}

void PttSequencer::ArmTxTimeout(milliseconds after)
{
    if (m_settings.txTimeout.count() <= 0)
        return;
    std::weak_ptr<bool> alive = m_alive;
    m_txTimer.expires_after(after);
    m_txTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (ec || !alive.lock() || m_stopping || m_state != UnitState::Transmit)
            return;
        Job job;
        job.origin = Origin::TxTimeout;
        job.arrived = Clock::now();
        Log(LogKind::FailSafe, Describe(job) + ": switching to RX");
        Enqueue(std::move(job));
    });
}

void PttSequencer::ArmUpstreamWatch()
{
    std::weak_ptr<bool> alive = m_alive;
    m_upstreamTimer.expires_after(m_settings.upstreamWatch);
    m_upstreamTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (ec || !alive.lock() || m_stopping)
            return;
        Pump();
        ArmUpstreamWatch();
    });
}

void PttSequencer::ArmPoll()
{
    if (m_settings.poll.count() <= 0 || m_stopping)
        return;
    std::weak_ptr<bool> alive = m_alive;
    m_pollTimer.expires_after(m_settings.poll);
    m_pollTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (ec || !alive.lock())
            return;
        m_pollDue = true;
        Pump();
    });
}

void PttSequencer::ArmScan(milliseconds after)
{
    if (m_stopping)
        return;
    std::weak_ptr<bool> alive = m_alive;
    m_scanTimer.expires_after(after);
    m_scanTimer.async_wait([this, alive](const boost::system::error_code& ec) {
        if (ec || !alive.lock())
            return;
        m_scanDue = true;
        Pump();
    });
}

void PttSequencer::ClientGone(const Client& client, bool orderly)
{
    if (orderly || m_stopping)
        return;
    // Unknown counts: a unit lost while keyed may be keyed still.
    const bool keyedByClient = (m_lastKeyer == client.id && m_state != UnitState::Receive) || KeyWaiting(client.id);
    if (!keyedByClient)
        return;
    Job job;
    job.origin = Origin::ConnectionLost;
    job.client = client;
    job.arrived = Clock::now();
    Log(LogKind::FailSafe, Describe(job) + ": switching to RX");
    Enqueue(std::move(job));
}

bool PttSequencer::KeyWaiting(std::uint64_t clientId) const
{
    const auto ownKey = [clientId](const Job& job) {
        return job.key && job.origin == Origin::Client && job.client.id == clientId;
    };
    return std::any_of(m_queue.begin(), m_queue.end(), ownKey) || (m_running && ownKey(*m_running));
}

bool PttSequencer::HoldsKey(std::uint64_t clientId) const
{
    return m_lastKeyer == clientId || KeyWaiting(clientId);
}

void PttSequencer::Shutdown(std::function<void()> done)
{
    m_stopping = true;
    m_shutdownDone = std::move(done);
    m_pollTimer.cancel();
    m_scanTimer.cancel();
    m_txTimer.cancel();
    m_upstreamTimer.cancel();
    m_pollDue = false;
    m_scanDue = false;
    // A key waiting out its lead goes no further (see KeyUpstream); a tail
    // is waited out, as the transceiver's output dies away.
    if (m_running && m_running->key)
        m_stepTimer.cancel();
    for (Job& waiting : m_queue) {
        // A waiting unkey still runs: the unit must not stay keyed.
        if (waiting.answer && waiting.key)
            waiting.answer->Give(rigctl::Rprt(rigctl::rprt::kIo));
    }
    std::deque<Job> unkeys;
    for (Job& waiting : m_queue)
        if (!waiting.key)
            unkeys.push_back(std::move(waiting));
    m_queue = std::move(unkeys);
    Pump();
}

} // namespace server
