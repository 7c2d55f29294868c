#include "server/unit/UnitExchange.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "link/SerialLink.h"
#include "link/UnitProtocol.h"
#include "server/app/Text.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

BYTE CommandByte(UnitCommand command)
{
    switch (command) {
    case UnitCommand::Receive: return protocol::kCommandReceive;
    case UnitCommand::Transmit: return protocol::kCommandTransmit;
    case UnitCommand::State: break;
    }
    return protocol::kCommandState;
}


} // namespace

const char* CommandName(UnitCommand command)
{
    switch (command) {
    case UnitCommand::Receive: return "RX";
    case UnitCommand::Transmit: return "TX";
    case UnitCommand::State: break;
    }
    return "State";
}

std::string PortName(int port)
{
    return "Com" + std::to_string(port);
}

// How the attempts at a port ended.
struct UnitExchange::Attempts {
    bool succeeded = false;
    int count = 0;
    // After a failed attempt: the port layer's last error (for a failed
    // Open, the error of the step that failed), and whether the device
    // itself opened (a configuration step failed after it).
    DWORD error = 0;
    bool deviceOpened = false;
    bool held = false; // the last attempt found the port held by another program
};

UnitExchange::UnitExchange(RetryWait wait) : m_wait(std::move(wait)) {}

// Makes the attempt (an Open or a Probe of a link) until it succeeds, fails
// for any reason but a held port, or the patience is spent. The link stores
// every CreateFileA result in g_hPort, so INVALID_HANDLE_VALUE there after a
// failed attempt means the device did not open, and GetLastError is the
// open's own error (an earlier, stale one is overwritten by it). Only that
// open's EBUSY means a held port: after a probe that opened the port and
// heard nothing, the error is no news of this attempt.
template <typename Attempt>
UnitExchange::Attempts UnitExchange::WaitOutHold(Attempt attempt, Clock::time_point start)
{
    const Clock::time_point giveUp = start + kHeldPortPatience;
    Attempts result;
    for (;;) {
        ++result.count;
        if (attempt()) {
            result.succeeded = true;
            return result;
        }
        result.deviceOpened = g_hPort != INVALID_HANDLE_VALUE;
        result.error = GetLastError();
        result.held = !result.deviceOpened && result.error == static_cast<DWORD>(EBUSY);
        if (!result.held)
            return result;
        const Clock::time_point now = Clock::now();
        if (now >= giveUp)
            return result;
        if (!m_wait(std::min<Clock::duration>(kHeldPortRetryStep, giveUp - now)))
            return result;
    }
}

CycleResult UnitExchange::Command(UnitCommand command, int port)
{
    CycleResult result;
    result.port = port;
    const Clock::time_point start = Clock::now();
    CSerialLink link(CString(PortName(port).c_str()));

    const Attempts opened = WaitOutHold([&] { return link.Open(); }, start);
    if (!opened.succeeded) {
        result.took = Clock::now() - start;
        result.outcome = CycleResult::Outcome::NoUnit;
        if (opened.held)
            result.error = PortName(port) + " could not be opened: held by another program (" +
                           std::to_string(opened.count) + " attempts in " + DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(result.took)) +
                           ")";
        else if (opened.deviceOpened)
            result.error = PortName(port) + " could not be set up: " + std::strerror(static_cast<int>(opened.error));
        else if (opened.error == static_cast<DWORD>(ENOENT))
            result.error = PortName(port) + " could not be opened: no device";
        else
            result.error = PortName(port) + " could not be opened: " + std::strerror(static_cast<int>(opened.error));
        return result;
    }

    BYTE frame[protocol::kFrameLength] = {protocol::kLeadByte, CommandByte(command), protocol::kFillerByte,
                                          protocol::kFillerByte};
    link.Exchange(frame);
    link.Close();
    result.took = Clock::now() - start;
    // Not the no-reply mark in byte 0: a real reply may begin with 0xFF.
    if (!link.ReplyReceived()) {
        result.outcome = CycleResult::Outcome::NoAnswer;
        result.error = PortName(port) + ": no reply from the unit";
        return result;
    }
    result.outcome = CycleResult::Outcome::Reported;
    result.state = frame[protocol::kStateByteIndex];
    for (std::size_t i = 0; i < result.reply.size(); ++i)
        result.reply[i] = frame[i];
    result.replyBytes = static_cast<int>(link.ReplyLength());
    return result;
}

bool UnitExchange::Probe(int port)
{
    CSerialLink link{CString()};
    return WaitOutHold([&] { return link.Probe(port); }, Clock::now()).succeeded;
}

} // namespace server
