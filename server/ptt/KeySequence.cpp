#include "server/ptt/KeySequence.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "server/app/Log.h"
#include "server/app/Text.h"
#include "server/upstream/UpstreamRig.h"

namespace server {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// What the transceiver answers to T n: one line, RPRT n.
const rigctl::AnswerShape kPttAnswer{rigctl::AnswerShape::Kind::Lines, 1};

// The transceiver's answer to a PTT command as its code: RPRT 0 is the only
// success; another RPRT is its error; anything else is a protocol error, and
// no answer at all is -5 when it came too late, -6 when the link failed.
// The client gets the code in its own form, never the transceiver's bytes.
rigctl::Answer UpstreamAnswer(const UpstreamRig::Result& result)
{
    if (!result.ok)
        return rigctl::Rprt(result.TimedOut() ? rigctl::rprt::kTimeout : rigctl::rprt::kIo);
    std::string_view line = result.answer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    const std::optional<int> code = rigctl::ReadRprt(line);
    return rigctl::Rprt(code ? *code : rigctl::rprt::kProtocol);
}

std::string UpstreamWhy(const UpstreamRig::Result& result, const rigctl::Answer& answer)
{
    if (!result.ok)
        return "transceiver: " + result.error;
    return "transceiver answered RPRT " + std::to_string(answer.rprt);
}

int CycleError(const CycleResult& result)
{
    return result.outcome == CycleResult::Outcome::NoAnswer ? rigctl::rprt::kTimeout : rigctl::rprt::kIo;
}

std::string CycleWhy(const CycleResult& result)
{
    if (result.outcome == CycleResult::Outcome::Reported)
        return std::string("unit reported ") + UnitStateName(StateFromByte(result.state));
    return result.error.empty() ? "no answer from the unit" : result.error;
}

} // namespace

bool DefiniteRefusal(int rprt)
{
    // EINVAL, ECONF, ENIMPL, ERJCTED, ENAVAIL: the command was not carried
    // out. ETIMEOUT, EIO, EPROTO and the rest may come after the radio
    // acted, or with nothing known.
    return rprt == rigctl::rprt::kInvalid || rprt == -2 || rprt == rigctl::rprt::kNotImplemented ||
           rprt == rigctl::rprt::kRejected || rprt == rigctl::rprt::kNotAvailable;
}

const char* KeySequence::StepName(Step step)
{
    switch (step) {
    case Step::Starting: return "starting";
    case Step::Idle: return "idle";
    case Step::KeyingUnit: return "keying the unit";
    case Step::Lead: return "lead";
    case Step::KeyingRig: return "keying the transceiver";
    case Step::Keyed: return "keyed";
    case Step::UnkeyingRig: return "unkeying the transceiver";
    case Step::RigOwed: return "transceiver's T 0 owed";
    case Step::Tail: return "tail";
    case Step::UnkeyingUnit: return "unkeying the unit";
    case Step::UnitOwed: return "unit's RX owed";
    }
    return "?";
}

KeySequence::KeySequence(asio::io_context& io, UnitPresence& unit, UpstreamRig* upstream, KeySettings settings,
                         Hooks hooks)
    : m_io(io), m_unit(unit), m_upstream(upstream), m_settings(settings), m_hooks(std::move(hooks)),
      m_stepTimer(io), m_retryTimer(io)
{
}

KeySequence::~KeySequence()
{
    *m_alive = false;
}

void KeySequence::Start(bool unitLeftKeyed, bool rigLeftKeyed)
{
    m_unitMayBeTx = unitLeftKeyed;
    // With a transceiver, a unit left keyed may have had it keyed too (a
    // server killed between its T n and the record of it): T 0 first.
    m_rigMayBeKeyed = rigLeftKeyed || (unitLeftKeyed && m_upstream);
    m_retryDelay = m_settings.retryFirst;
    if (m_rigMayBeKeyed && !m_upstream) {
        Log(LogKind::Error, "PTT fail-safe: the server before this one keyed the transceiver and did not unkey it, "
                            "and this one has no --rig to unkey it: the unit stays in TX. Stop transmitting at the "
                            "radio, then send T 0 (or start with --rig)");
        Enter(Step::RigOwed);
    } else if (m_rigMayBeKeyed) {
        Log(LogKind::FailSafe, std::string("PTT fail-safe: the server before this one keyed ") +
                                   (rigLeftKeyed ? "the transceiver" : "the unit, and may have keyed the transceiver,") +
                                   " and did not unkey it: T 0 first, then the unit to RX");
        Enter(Step::RigOwed);
        ArmRetry();
    } else if (m_unitMayBeTx) {
        Log(LogKind::FailSafe, "PTT fail-safe: the server before this one keyed the unit and did not unkey it: "
                               "switching it to RX");
        Enter(Step::UnitOwed);
        ArmRetry();
    } else if (m_upstream) {
        // A known-safe start: whatever keyed the transceiver before, T 0
        // goes first, and keys wait for its RPRT 0.
        m_starting = true;
        Enter(Step::Starting);
        ArmRetry();
    } else {
        Enter(Step::Idle);
    }
    m_hooks.changed();
}

bool KeySequence::Resting() const
{
    return m_step == Step::Idle || m_step == Step::Keyed || m_step == Step::RigOwed || m_step == Step::UnitOwed ||
           m_step == Step::Starting;
}

void KeySequence::Enter(Step step)
{
    if (step != m_step)
        m_retryTimer.cancel();
    m_step = step;
}

void KeySequence::Stop()
{
    m_stopping = true;
    // The lead is not waited out: its timer's end undoes the key.
    if (m_step == Step::Lead)
        m_stepTimer.cancel();
}

bool KeySequence::RunningKeyOf(std::uint64_t clientId) const
{
    const auto own = [clientId](const std::optional<PttJob>& job) {
        return job && job->key && job->origin == Origin::Client && job->client.id == clientId;
    };
    return own(m_job) || own(m_afterStart);
}

void KeySequence::Run(PttJob job)
{
    if (job.key)
        BeginKey(std::move(job));
    else
        BeginUnkey(std::move(job));
}

void KeySequence::NoteCycle(const CycleResult& result)
{
    if (m_job && m_job->report)
        m_job->report->cycle = result;
}

std::optional<Client> KeySequence::KeyerClient() const
{
    if (!m_keyer || !m_keyerClient || m_keyerClient->id != *m_keyer)
        return std::nullopt;
    return m_keyerClient;
}

void KeySequence::Finish(rigctl::Answer answer, const std::string& outcome)
{
    if (!m_job)
        return;
    const PttJob job = std::move(*m_job);
    m_job.reset();
    m_hooks.finish(job, std::move(answer), outcome);
}

bool KeySequence::KeyUnwanted() const
{
    return m_stopping || m_unitLeftTx || (m_job && m_job->AnsweredAlready());
}

Origin KeySequence::UnwantedBecause() const
{
    if (m_stopping)
        return Origin::Shutdown;
    if (m_unitLeftTx)
        return Origin::UnitLeftTx;
    return Origin::Undo;
}

// --- Key ---------------------------------------------------------------

void KeySequence::BeginKey(PttJob job)
{
    if (job.AnsweredAlready()) {
        // Its client heard RPRT -5 while it waited for the start's T 0.
        m_job = std::move(job);
        Finish(rigctl::Rprt(rigctl::rprt::kTimeout), "not started: answered before it could start; dropped");
        m_hooks.resting();
        return;
    }
    // A key of the unit alone needs nothing of the transceiver: TX is the
    // safe side whatever it does.
    if (m_starting && !job.unitOnly) {
        if (m_upstream->Connected()) {
            // T 0 goes first; the key follows its confirmation.
            m_afterStart = std::move(job);
            SendRigUnkey();
            return;
        }
        m_job = std::move(job);
        Finish(rigctl::Rprt(rigctl::rprt::kIo), "no transceiver, the unit stays as it is");
        m_hooks.resting();
        return;
    }
    m_job = std::move(job);
    if (m_stopping && m_job->origin != Origin::KeyedElsewhere) {
        Finish(rigctl::Rprt(rigctl::rprt::kIo), "the server is stopping, not keyed");
        m_hooks.resting();
        return;
    }
    if (!m_unit.Known()) {
        Finish(rigctl::Rprt(rigctl::rprt::kIo), "no unit");
        m_hooks.resting();
        return;
    }
    if (m_upstream && !m_upstream->Connected() && m_job->origin != Origin::KeyedElsewhere && !m_job->unitOnly) {
        Finish(rigctl::Rprt(rigctl::rprt::kIo), "no transceiver, the unit stays as it is");
        m_hooks.resting();
        return;
    }
    m_unitLeftTx = false;
    if (m_job->origin == Origin::KeyedElsewhere) {
        m_rigMayBeKeyed = true; // it is: the transceiver said so
        m_keyedElsewhere = true;
        m_radioTx = true;
    }
    SendUnitTx();
}

void KeySequence::SendUnitTx()
{
    Enter(Step::KeyingUnit);
    m_keyValue = m_job->value;
    std::weak_ptr<bool> alive = m_alive;
    m_unit.Cycle(UnitCommand::Transmit, [this, alive](const CycleResult& result) {
        if (!alive.lock())
            return;
        NoteCycle(result);
        // A frame that went out may have switched the unit, reply or not;
        // a reply of RX shows it did not.
        if (result.outcome == CycleResult::Outcome::Reported && StateFromByte(result.state) == UnitState::Receive)
            m_unitMayBeTx = false;
        else if (result.outcome != CycleResult::Outcome::NoUnit)
            m_unitMayBeTx = true;
        m_hooks.changed();
        UnitTxAnswered(result);
    });
}

void KeySequence::UnitTxAnswered(const CycleResult& result)
{
    const bool reportedTx = result.outcome == CycleResult::Outcome::Reported &&
                            StateFromByte(result.state) == UnitState::Transmit;
    if (m_job->origin == Origin::KeyedElsewhere) {
        // The transceiver transmits whatever the unit says: RX now would put
        // its power on the relays. TX is sent again at the next poll that
        // does not show it.
        m_unitMayBeTx = true;
        if (!reportedTx && !m_job->quiet)
            Log(LogKind::Error, "PTT fail-safe: the unit did not confirm TX (" + CycleWhy(result) +
                                    ") while the transceiver transmits: TX is sent again at the next poll");
        EnterKeyed(reportedTx ? "unit reported TX" : CycleWhy(result));
        return;
    }
    if (!reportedTx) {
        const int code = result.outcome == CycleResult::Outcome::Reported ? rigctl::rprt::kRejected : CycleError(result);
        Finish(rigctl::Rprt(code), CycleWhy(result));
        AfterFailedKey();
        return;
    }
    if (KeyUnwanted()) {
        const Origin why = UnwantedBecause();
        Finish(rigctl::Rprt(rigctl::rprt::kTimeout), "unit reported TX");
        Undo(why);
        return;
    }
    if (!m_upstream || m_job->unitOnly) {
        EnterKeyed("unit reported TX");
        return;
    }
    EnterLead();
}

// A key that failed on the unit's side: nothing may stay in TX on its own.
void KeySequence::AfterFailedKey()
{
    if (!m_unitMayBeTx && !m_rigMayBeKeyed) {
        Enter(Step::Idle);
        m_keyer.reset();
        m_hooks.resting();
        return;
    }
    Undo(Origin::KeyFailed);
}

void KeySequence::EnterLead()
{
    Enter(Step::Lead);
    std::weak_ptr<bool> alive = m_alive;
    m_stepTimer.expires_after(m_settings.lead);
    m_stepTimer.async_wait([this, alive](const boost::system::error_code&) {
        if (!alive.lock() || m_step != Step::Lead)
            return;
        if (KeyUnwanted()) {
            const Origin why = UnwantedBecause();
            Finish(rigctl::Rprt(rigctl::rprt::kIo), "unit reported TX; transceiver not keyed");
            Undo(why);
            return;
        }
        SendRigKey();
    });
}

void KeySequence::SendRigKey()
{
    Enter(Step::KeyingRig);
    const bool wasKeyed = m_rigMayBeKeyed;
    m_rigMayBeKeyed = true;
    m_hooks.changed();
    std::weak_ptr<bool> alive = m_alive;
    m_upstream->Send("T " + std::to_string(m_job->value), kPttAnswer, m_settings.upstreamDeadline,
                     [this, alive, wasKeyed](UpstreamRig::Result result) {
                         if (!alive.lock())
                             return;
                         const rigctl::Answer answer = UpstreamAnswer(result);
                         RigKeyAnswered(answer, UpstreamWhy(result, answer), wasKeyed);
                     });
}

void KeySequence::RigKeyAnswered(const rigctl::Answer& answer, const std::string& why, bool wasKeyed)
{
    if (answer.rprt == rigctl::rprt::kOk) {
        if (KeyUnwanted()) {
            const Origin because = UnwantedBecause();
            Finish(rigctl::Rprt(rigctl::rprt::kTimeout), "unit reported TX, transceiver keyed");
            Undo(because);
            return;
        }
        EnterKeyed("unit reported TX, transceiver keyed");
        return;
    }
    if (DefiniteRefusal(answer.rprt)) {
        // Not keyed by this T n; a key from before still counts.
        m_rigMayBeKeyed = wasKeyed;
        m_hooks.changed();
        Finish(answer, why + ", not keyed");
    } else {
        Finish(answer, why + ", it may key all the same");
    }
    Undo(Origin::KeyFailed);
}

void KeySequence::EnterKeyed(const std::string& outcome)
{
    Enter(Step::Keyed);
    // A key of the unit alone over a transceiver that is keyed (by a
    // station program, or at the radio) changes nothing there: who keyed
    // it still holds the key, and its leaving still unkeys.
    const bool overKeyedRig = m_job->unitOnly && m_rigMayBeKeyed;
    if (!overKeyedRig)
        m_keyValue = m_job->value;
    m_keyedElsewhere = m_keyedElsewhere && (m_job->origin == Origin::KeyedElsewhere || overKeyedRig);
    if (m_job->origin == Origin::Client && !overKeyedRig) {
        m_keyer = m_job->client.id;
        m_keyerClient = m_job->client;
        m_keyedSince = std::chrono::system_clock::now();
    } else if (m_keyedElsewhere) {
        m_keyer.reset();
    }
    Finish(rigctl::Rprt(rigctl::rprt::kOk), outcome);
    m_hooks.changed();
    m_hooks.resting();
}

// --- Unkey -------------------------------------------------------------

void KeySequence::Undo(Origin origin)
{
    PttJob job = OwnJob(origin, false);
    BeginUnkey(std::move(job));
}

void KeySequence::BeginUnkey(PttJob job)
{
    m_job = std::move(job);
    m_rigFailure.reset();
    if (m_job->forced) {
        // The operator's word that the transceiver is not transmitting:
        // nothing is owed to it any more, and the unit goes to RX now.
        m_rigMayBeKeyed = false;
        m_keyedElsewhere = false;
        m_radioTx = false;
        m_rigOwedLogged = false;
        m_rigOwedUnitOut = false;
        m_retryTimer.cancel();
        m_hooks.changed();
        SendUnitRx();
        return;
    }
    if (m_rigMayBeKeyed && !m_upstream) {
        // Left keyed by a server before this one, which had a link to the
        // transceiver that this one lacks: only the operator can say that
        // it no longer transmits, with a T 0 of their own.
        if (m_job->origin != Origin::Client) {
            Finish(rigctl::Rprt(rigctl::rprt::kIo), "the transceiver a server before this one keyed cannot be "
                                                    "unkeyed without --rig; the unit stays in TX");
            m_hooks.resting();
            return;
        }
        Log(LogKind::Error, "PTT: " + m_job->client.Label() + " sent T 0: taken as the operator's word that the "
                            "transceiver the server before this one keyed no longer transmits");
        m_rigMayBeKeyed = false;
        m_hooks.changed();
        SendUnitRx();
        return;
    }
    if (m_starting) {
        if (m_upstream->Connected()) {
            SendRigUnkey();
        } else {
            Finish(rigctl::Rprt(rigctl::rprt::kIo), "no transceiver; T 0 goes to it as soon as the link is up");
            m_hooks.resting();
        }
        return;
    }
    // A client's T 0 goes to the transceiver whatever keyed it; the
    // server's own unkeys send T 0 only where a T n of its own is owed.
    const bool clientAsked = m_job->origin == Origin::Client;
    if (m_upstream && (m_rigMayBeKeyed || (clientAsked && m_upstream->Connected())))
        SendRigUnkey();
    else
        SendUnitRx();
}

void KeySequence::SendRigUnkey()
{
    Enter(Step::UnkeyingRig);
    if (!m_upstream->Connected()) {
        RigUnkeyAnswered(rigctl::Rprt(rigctl::rprt::kIo), "transceiver: not connected");
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_upstream->Send("T 0", kPttAnswer, m_settings.upstreamDeadline, [this, alive](UpstreamRig::Result result) {
        if (!alive.lock())
            return;
        const rigctl::Answer answer = UpstreamAnswer(result);
        RigUnkeyAnswered(answer, UpstreamWhy(result, answer));
    });
}

void KeySequence::RigUnkeyAnswered(const rigctl::Answer& answer, const std::string& why)
{
    if (answer.rprt == rigctl::rprt::kOk) {
        const bool wasOwed = m_rigOwedLogged;
        m_rigMayBeKeyed = false;
        m_rigOwedLogged = false;
        m_rigOwedUnitOut = false;
        m_hooks.changed();
        if (m_starting) {
            StartConfirmed(answer);
            return;
        }
        if (wasOwed)
            Log(LogKind::FailSafe, "PTT fail-safe: the transceiver confirmed T 0; the unit goes to RX after the tail");
        if (m_radioTx) {
            // Keyed at the radio in this spell, it may go on transmitting
            // whatever CAT says: it must also report that it stopped.
            AskRigQuiet();
            return;
        }
        EnterTail();
        return;
    }
    if (!m_rigMayBeKeyed && !m_starting) {
        // Nothing of ours was keyed there: the unit's RX is not held up,
        // and the client hears of the transceiver's failure.
        if (m_job && m_job->origin == Origin::Client)
            m_rigFailure.emplace(answer, why);
        SendUnitRx();
        return;
    }
    if (m_starting && DefiniteRefusal(answer.rprt)) {
        // A transceiver that refuses T outright is not keyed over CAT by
        // anyone; what its own PTT does, no T 0 could change.
        Log(LogKind::Error, "transceiver " + m_upstream->Label() + " refuses T 0 (" + why +
                                "): its rigctld does not key over CAT (for Hamlib's rigctld, -P RIG), so every key "
                                "will be refused");
        StartConfirmed(answer);
        return;
    }
    EnterRigOwed(answer, why);
}

void KeySequence::AskRigQuiet()
{
    std::weak_ptr<bool> alive = m_alive;
    const rigctl::AnswerShape oneLine{rigctl::AnswerShape::Kind::Lines, 1};
    m_upstream->Send("t", oneLine, m_settings.upstreamDeadline, [this, alive](UpstreamRig::Result result) {
        if (!alive.lock() || m_step != Step::UnkeyingRig)
            return;
        std::string_view line = result.answer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        const std::optional<int> ptt = result.ok ? ParseInteger<int>(line) : std::nullopt;
        if (ptt && *ptt == 0) {
            m_keyedElsewhere = false;
            m_radioTx = false;
            EnterTail();
            return;
        }
        m_rigMayBeKeyed = true;
        // Its own TX from now on: the watch brings the unit back once it
        // reports RX.
        m_keyedElsewhere = true;
        m_keyer.reset();
        const std::string why = ptt ? "the transceiver still reports TX after T 0 (t answered " + std::string(line) +
                                          "): keyed at the radio, the unit stays in TX"
                                    : "the transceiver did not say whether it still transmits (" +
                                          (result.ok ? "t answered " + std::string(line) : result.error) +
                                          "): the unit stays in TX";
        Log(LogKind::Error, "PTT fail-safe: " + why);
        Finish(rigctl::Rprt(rigctl::rprt::kRejected), why);
        Enter(Step::Keyed);
        m_hooks.changed();
        m_hooks.resting();
    });
}

void KeySequence::StartConfirmed(const rigctl::Answer& answer)
{
    m_starting = false;
    if (answer.rprt == rigctl::rprt::kOk)
        Log(LogKind::Info, "transceiver " + m_upstream->Label() + " confirmed T 0: unkeyed at the start");
    if (m_job && !m_job->key && answer.rprt == rigctl::rprt::kOk) {
        // A client's T 0 sent it: the unit is switched too, after the tail.
        EnterTail();
        return;
    }
    Finish(answer, "transceiver answered RPRT " + std::to_string(answer.rprt));
    Enter(Step::Idle);
    if (m_afterStart) {
        PttJob job = std::move(*m_afterStart);
        m_afterStart.reset();
        Run(std::move(job));
        return;
    }
    m_hooks.resting();
}

void KeySequence::EnterRigOwed(const rigctl::Answer& answer, const std::string& why)
{
    const bool first = !m_rigOwedLogged;
    Enter(m_starting ? Step::Starting : Step::RigOwed);
    m_retryDelay = first || m_job ? m_settings.retryFirst : std::min(m_retryDelay * 2, m_settings.retryMost);
    const std::string again = "T 0 is sent again every " + DurationText(m_settings.retryFirst) + " to " +
                              DurationText(m_settings.retryMost) + " and at once when the link comes back";
    if (m_afterStart) {
        m_job = std::move(m_afterStart);
        m_afterStart.reset();
        Finish(rigctl::Rprt(rigctl::rprt::kIo), "the transceiver did not confirm T 0 since the start, not keyed");
    }
    if (m_starting) {
        Finish(answer, why);
        if (first)
            Log(LogKind::Error, "transceiver did not confirm T 0 at the start (" + why + "): keys are refused until "
                                "it does; " + again);
    } else {
        if (m_job)
            Finish(answer, why + "; the transceiver may be keyed, so the unit stays in TX");
        if (first)
            Log(LogKind::Error, "PTT fail-safe: the transceiver did not confirm T 0 (" + why + "): the unit stays "
                                "in TX; " + again);
    }
    if (!first)
        LogVerbose("PTT: T 0 still not confirmed (" + why + "); again in " + DurationText(m_retryDelay));
    m_rigOwedLogged = true;
    ArmRetry();
    m_hooks.changed();
    m_hooks.resting();
}

void KeySequence::ArmRetry()
{
    std::weak_ptr<bool> alive = m_alive;
    const Step armedIn = m_step;
    m_retryTimer.expires_after(m_retryDelay);
    m_retryTimer.async_wait([this, alive, armedIn](const boost::system::error_code& ec) {
        if (ec || !alive.lock() || m_step != armedIn)
            return;
        if ((m_step == Step::RigOwed || m_step == Step::Starting) && m_upstream)
            SendRigUnkey();
        else if (m_step == Step::UnitOwed)
            SendUnitRx();
    });
}

void KeySequence::LinkUp()
{
    if (m_step == Step::RigOwed || m_step == Step::Starting)
        SendRigUnkey();
}

void KeySequence::EnterTail()
{
    Enter(Step::Tail);
    std::weak_ptr<bool> alive = m_alive;
    m_stepTimer.expires_after(m_settings.tail);
    m_stepTimer.async_wait([this, alive](const boost::system::error_code&) {
        // The tail is waited out even when the server stops: the
        // transceiver's output dies away.
        if (alive.lock() && m_step == Step::Tail)
            SendUnitRx();
    });
}

void KeySequence::SendUnitRx()
{
    Enter(Step::UnkeyingUnit);
    std::weak_ptr<bool> alive = m_alive;
    m_unit.Cycle(UnitCommand::Receive, [this, alive](const CycleResult& result) {
        if (!alive.lock())
            return;
        NoteCycle(result);
        UnitRxAnswered(result);
    });
}

void KeySequence::UnitRxAnswered(const CycleResult& result)
{
    if (result.outcome == CycleResult::Outcome::Reported && StateFromByte(result.state) == UnitState::Receive) {
        EnterIdle("unit reported RX");
        return;
    }
    const int code = result.outcome == CycleResult::Outcome::Reported ? rigctl::rprt::kRejected : CycleError(result);
    if (!m_unitMayBeTx && !m_unitOwedLogged && result.outcome != CycleResult::Outcome::Reported) {
        // Nothing of ours to switch back: the client hears why.
        Finish(rigctl::Rprt(code), CycleWhy(result));
        Enter(Step::Idle);
        m_keyer.reset();
        m_hooks.resting();
        return;
    }
    m_unitOwedSilent = result.outcome != CycleResult::Outcome::Reported;
    EnterUnitOwed(code, CycleWhy(result));
}

void KeySequence::EnterUnitOwed(int rprt, const std::string& why)
{
    const bool first = !m_unitOwedLogged;
    Enter(Step::UnitOwed);
    m_retryDelay = first || m_job ? m_settings.retryFirst : std::min(m_retryDelay * 2, m_settings.retryMost);
    if (m_job)
        Finish(rigctl::Rprt(rprt), why + "; RX is sent again as soon as the unit answers");
    if (first)
        Log(LogKind::FailSafeFault, "PTT fail-safe: the unit did not confirm RX (" + why +
                                        "): RX is sent again as soon as it answers");
    else
        LogVerbose("PTT: the unit's RX still not confirmed (" + why + "); again in " + DurationText(m_retryDelay));
    m_unitOwedLogged = true;
    ArmRetry();
    m_hooks.changed();
    m_hooks.resting();
}

void KeySequence::EnterIdle(const std::string& outcome)
{
    const bool wasOwed = m_unitOwedLogged;
    Enter(Step::Idle);
    m_unitMayBeTx = false;
    m_unitOwedLogged = false;
    m_unitOwedSilent = false;
    m_keyedElsewhere = false;
    m_radioTx = false;
    m_radioRetryLogged = false;
    m_keyer.reset();
    m_rigOwedUnitOut = false;
    if (m_job && m_rigFailure)
        Finish(m_rigFailure->first, m_rigFailure->second + "; " + outcome);
    else if (m_job)
        Finish(rigctl::Rprt(rigctl::rprt::kOk), outcome);
    else if (wasOwed)
        Log(LogKind::FailSafe, "PTT fail-safe: " + outcome + " at last");
    m_hooks.changed();
    m_hooks.resting();
}

// --- What the polls saw -----------------------------------------------

void KeySequence::Polled(UnitState state)
{
    switch (m_step) {
    case Step::Keyed:
        if (state == UnitState::Transmit) {
            m_radioRetryLogged = false;
            return;
        }
        if (m_keyedElsewhere) {
            // Keyed at the radio: T 0 would not stop it. The unit goes
            // back to TX; a unit that keeps refusing is logged once.
            const std::string line = std::string("PTT fail-safe: the unit reports ") + UnitStateName(state) +
                                     " while the transceiver transmits on its own: TX again";
            PttJob again = OwnJob(Origin::KeyedElsewhere, true);
            if (m_radioRetryLogged) {
                LogVerbose(line);
                again.quiet = true;
            } else {
                Log(LogKind::Error, line);
                m_radioRetryLogged = true;
            }
            BeginKey(std::move(again));
            return;
        }
        if (m_rigMayBeKeyed) {
            Log(LogKind::Error, std::string("PTT fail-safe: the unit reports ") + UnitStateName(state) +
                                    " while the transceiver is keyed: unkeying the transceiver at once");
            Undo(Origin::UnitLeftTx);
        } else if (state == UnitState::Receive) {
            EnterIdle("the unit went to RX by itself");
        } else {
            Undo(Origin::UnitLeftTx);
        }
        return;
    case Step::KeyingRig:
    case Step::Lead:
        if (state != UnitState::Transmit)
            m_unitLeftTx = true;
        return;
    case Step::RigOwed:
        if (state != UnitState::Transmit)
            RigOwedAndUnitOut(std::string("the unit reports ") + UnitStateName(state));
        else
            m_rigOwedUnitOut = false; // a later spell out of TX gets its T 0 at once too
        return;
    case Step::UnitOwed:
        if (state == UnitState::Receive) {
            EnterIdle("the unit reports RX");
            return;
        }
        // It answers again: the RX it owes goes now. (One that answered
        // and refused is asked again from the back-off only.)
        if (m_unitOwedSilent)
            SendUnitRx();
        return;
    default:
        return;
    }
}

// While T 0 is owed the unit is held in TX; one that is seen out of TX (or
// not seen at all) gets the T 0 now rather than at the back-off's next
// turn, once for each such spell.
void KeySequence::RigOwedAndUnitOut(const std::string& seen)
{
    if (m_rigOwedUnitOut || !m_upstream)
        return;
    m_rigOwedUnitOut = true;
    Log(LogKind::Error, "PTT fail-safe: " + seen + " while the transceiver's T 0 is owed: T 0 again at once");
    SendRigUnkey();
}

void KeySequence::Missed()
{
    switch (m_step) {
    case Step::RigOwed:
        RigOwedAndUnitOut("the unit did not answer a poll");
        return;
    case Step::Keyed:
        if (!m_rigMayBeKeyed || m_keyedElsewhere)
            return;
        Log(LogKind::Error, "PTT fail-safe: the unit did not answer a poll while the transceiver is keyed: "
                            "unkeying the transceiver at once; the unit's RX is owed until it answers");
        Undo(Origin::UnitLeftTx);
        return;
    case Step::KeyingRig:
    case Step::Lead:
        m_unitLeftTx = true;
        return;
    default:
        return;
    }
}

} // namespace server
