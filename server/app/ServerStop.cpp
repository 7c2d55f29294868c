#include "server/app/ServerStop.h"

#include <exception>
#include <utility>

#include "server/app/Log.h"
#include "server/app/ServerOptions.h"
#include "server/app/Text.h"
#include "server/ptt/PttSequencer.h"
#include "server/unit/UnitWorker.h"

namespace server {

ServerStop::ServerStop(boost::asio::io_context& io, PttSequencer& ptt, UnitWorker& unit,
                       std::function<void()> closeFrontEnds, std::function<void()> stopped,
                       std::chrono::milliseconds grace)
    : m_io(io)
    , m_ptt(ptt)
    , m_unit(unit)
    , m_closeFrontEnds(std::move(closeFrontEnds))
    , m_stopped(std::move(stopped))
    , m_grace(grace)
    , m_graceTimer(io)
{
}

void ServerStop::Begin(const std::string& why)
{
    if (m_begun)
        return;
    m_begun = true;
    Log(LogKind::Info, "stopping on " + why);
    // First the sequencer: from now on a connection's end is no fail-safe
    // of its own, the shutdown unkeys what the server keyed.
    m_ptt.Shutdown([this] {
        m_finished = true;
        m_graceTimer.cancel();
        if (!m_ptt.ShutdownConfirmed()) {
            Log(LogKind::Error, "error: the unit's RX was not confirmed at shutdown; the transmitter may still be keyed");
            m_failed = true;
        }
        if (m_stopped)
            m_stopped();
        m_io.stop();
    });
    if (m_closeFrontEnds)
        m_closeFrontEnds();
}

void ServerStop::Escaped(const std::string& what)
{
    Log(LogKind::Error, "error: " + what + " escaped an event handler; switching to RX and stopping");
    const bool first = !m_failed;
    m_failed = true;
    Begin("an error");
    if (!first || m_finished)
        return;
    m_graceTimer.expires_after(m_grace);
    m_graceTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || m_finished)
            return;
        if (m_ptt.TransceiverMayBeKeyed()) {
            // RX now could switch the relays under the transceiver's power:
            // the unit stays as it is, and the operator is told.
            Log(LogKind::Error, "error: the shutdown did not finish within " + DurationText(m_grace) +
                                    "; the transceiver may still be keyed, so the unit is left as it is: stop "
                                    "transmitting at the radio");
        } else {
            Log(LogKind::Error, "error: the shutdown did not finish within " + DurationText(m_grace) +
                                    "; sending RX to the unit as the program ends");
            // Queued, it is sent as the worker stops, whatever else waits.
            m_unit.Command(UnitCommand::Receive, {});
        }
        if (m_stopped)
            m_stopped();
        m_io.stop();
    });
}

int ServerStop::Run()
{
    for (;;) {
        try {
            m_io.run();
            break;
        } catch (const std::exception& e) {
            Escaped(std::string("exception \"") + e.what() + "\"");
        } catch (...) {
            Escaped("an exception of unknown type");
        }
        // The loop goes on where it was: run may be called again after a
        // handler threw.
    }
    return m_failed ? kExitFailed : kExitOk;
}

} // namespace server
