#include "cli/EventText.h"

#include "platform/common/printable.h"

namespace ctl {

namespace {

std::string PortText(const std::optional<int>& port)
{
    return port ? "Com" + std::to_string(*port) : std::string("no port");
}

const char* UnitWords(control::UnitReport unit)
{
    switch (unit) {
    case control::UnitReport::Rx:
        return "RX";
    case control::UnitReport::Tx:
        return "TX";
    case control::UnitReport::Neither:
        return "neither RX nor TX";
    case control::UnitReport::Unknown:
        break;
    }
    return "unknown";
}

// Whole seconds, rounded up: a time-out due in 0.2 s is "in 1 s".
std::string SecondsText(std::int64_t milliseconds)
{
    if (milliseconds <= 0)
        return "0 s";
    return std::to_string((milliseconds + 999) / 1000) + " s";
}

} // namespace

std::string StationText(const control::Station& station)
{
    std::string text = UnitWords(station.unit);
    text += station.port ? " on " + PortText(station.port) : std::string(", no unit known");
    if (station.keyed)
        text += "; keyed by " + Printable(station.keyed->by) + " (" + Printable(station.keyed->protocol) + ") since " +
                Printable(station.keyed->since);
    if (station.transceiver) {
        const control::Transceiver& rig = *station.transceiver;
        text += "; transceiver PTT " + Printable(rig.ptt);
        if (rig.frequency)
            text += " at " + std::to_string(*rig.frequency) + " Hz";
        if (!rig.link)
            text += " (no link to it)";
    }
    if (station.txTimeout)
        text += "; TX time-out in " + SecondsText(station.txTimeout->inMs);
    return text;
}

std::string EventText(const control::Event& event)
{
    std::string text = Printable(event.time) + " ";
    switch (event.kind) {
    case control::EventKind::State:
        return text + StationText(event.station);
    case control::EventKind::FailSafe:
        return text + "fail-safe: " + Printable(event.reason) + (event.outcome.empty() ? "" : ": ") +
               Printable(event.outcome);
    case control::EventKind::Lost:
        return text + "unit lost on " + PortText(event.port);
    case control::EventKind::Found:
        return text + "unit found on " + PortText(event.port);
    case control::EventKind::Log:
        return text + "log " + Printable(event.level) + ": " + Printable(event.line);
    }
    return text;
}

} // namespace ctl
