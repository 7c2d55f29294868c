#include "server/station/VirtualRig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/app/Text.h"
#include "server/rigctl/RigctlCommands.h"
#include "server/station/Modes.h"

#ifndef ZORVANE_VERSION
#error "ZORVANE_VERSION must come from the build"
#endif

namespace server {

namespace {

using Hertz = VirtualRig::Hertz;

constexpr std::string_view kVfo = "VFOA";
constexpr std::uint64_t kVfoBit = 0x1;    // RIG_VFO_A
constexpr std::uint64_t kPttOverCat = 0x1; // RIG_PTT_RIG
constexpr std::uint64_t kTargetableFrequencyAndMode = 0x3; // RIG_TARGETABLE_FREQ | RIG_TARGETABLE_MODE

// Our one VFO, by its name or as the current one.
bool IsOurVfo(std::string_view name) { return name == kVfo || name == "currVFO"; }

// "14074000" or "14074000.000000" (Hamlib writes both), to the nearest Hz.
std::optional<Hertz> ParseFrequency(std::string_view text)
{
    double hz = 0;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, hz, std::chars_format::fixed);
    if (text.empty() || error != std::errc() || last != end)
        return std::nullopt;
    if (!(hz >= static_cast<double>(VirtualRig::kLowestFrequency) &&
          hz <= static_cast<double>(VirtualRig::kHighestFrequency)))
        return std::nullopt; // also NaN and infinity
    return std::llround(hz);
}

std::string Hex(std::uint64_t value)
{
    char digits[16];
    const auto [last, error] = std::to_chars(digits, digits + sizeof digits, value, 16);
    (void)error; // 16 hex digits always fit
    return "0x" + std::string(digits, last);
}

std::uint64_t ModeMask()
{
    std::uint64_t mask = 0;
    for (const server::Mode& mode : kModes)
        mask |= mode.bit;
    return mask;
}

// rigctld's protocol-1 state block, in the order Hamlib's NET rigctl
// backend reads it. rigctld itself adds the "setting=value" lines and
// "done" only once a client has sent chk_vfo, for clients older than
// protocol 1; every client of ours sends chk_vfo first, and a block
// without its end would keep a client that waits for "done" waiting.
std::vector<std::string> DumpStateLines()
{
    const std::string modes = Hex(ModeMask());
    const std::string range = std::to_string(VirtualRig::kLowestFrequency) + ".000000 " +
                              std::to_string(VirtualRig::kHighestFrequency) + ".000000 " + modes +
                              " -1 -1 " + Hex(kVfoBit) + " 0x0"; // power unknown, no antenna choice
    const std::string rangeEnd = "0 0 0 0 0 0 0";
    std::vector<std::string> lines{
        "1", // protocol version
        "1", // rig model: Hamlib's dummy, a transceiver in software
        "0", // ITU region, no longer used
        range, rangeEnd, // receive
        range, rangeEnd, // transmit
        modes + " 1", "0 0", // tuning steps: 1 Hz in every mode
    };
    // Filters: each mode's normal width, the modes of one width together.
    std::vector<std::pair<Hertz, std::uint64_t>> filters;
    for (const server::Mode& mode : kModes) {
        auto same = filters.begin();
        while (same != filters.end() && same->first != mode.normalWidthHz)
            ++same;
        if (same == filters.end())
            filters.emplace_back(mode.normalWidthHz, mode.bit);
        else
            same->second |= mode.bit;
    }
    for (const auto& filter : filters)
        lines.push_back(Hex(filter.second) + " " + std::to_string(filter.first));
    lines.push_back("0 0");
    const std::vector<std::string> rest{
        "0", "0", "0", // largest RIT, XIT, IF shift: none
        "0",           // announcements
        "0", "0",      // preamplifiers, attenuators: 0 ends the list at once
        "0x0", "0x0",  // functions it gets, sets
        "0x0", "0x0",  // levels it gets, sets
        "0x0", "0x0",  // parameters it gets, sets
        "vfo_ops=0x0",
        "ptt_type=" + Hex(kPttOverCat),
        // Frequency and mode are read without switching VFOs (there is
        // only one): without it Hamlib's open would send "V VFOB".
        "targetable_vfo=" + Hex(kTargetableFrequencyAndMode),
        "has_set_vfo=1",
        "has_get_vfo=1",
        "has_set_freq=1",
        "has_get_freq=1",
        "has_set_conf=0",
        "has_get_conf=0",
        "has_power2mW=0",
        "has_mW2power=0",
        "timeout=0",
        "rig_model=1",
        std::string("rigctld_version=zorvaned ") + ZORVANE_VERSION,
        "done",
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

rigctl::Answer Ok() { return {}; }

rigctl::Answer Refused()
{
    rigctl::Answer answer;
    answer.rprt = rigctl::rprt::kInvalid;
    return answer;
}

rigctl::Answer Values(std::vector<rigctl::Value> values)
{
    rigctl::Answer answer;
    answer.values = std::move(values);
    return answer;
}

} // namespace

VirtualRig::VirtualRig() : m_frequency(14'074'000), m_mode("USB"), m_passband(2400) {}

std::vector<std::string> VirtualRig::Modes()
{
    std::vector<const server::Mode*> modes;
    for (const server::Mode& mode : kModes)
        modes.push_back(&mode);
    std::sort(modes.begin(), modes.end(), [](const server::Mode* a, const server::Mode* b) { return a->bit < b->bit; });
    std::vector<std::string> names;
    for (const server::Mode* mode : modes)
        names.emplace_back(mode->rigctl);
    return names;
}

rigctl::Answer VirtualRig::Handle(const rigctl::Request& request)
{
    const rigctl::Command* command = rigctl::CommandNamed(request.name);
    if (command == nullptr || command->rig == nullptr)
        return rigctl::Rprt(rigctl::rprt::kNotAvailable);
    return (this->*command->rig)(request.args);
}

rigctl::Answer VirtualRig::GetFrequency(const Arguments& args)
{
    if (!args.empty())
        return Refused();
    return Values({{"Frequency", std::to_string(m_frequency)}});
}

rigctl::Answer VirtualRig::SetFrequency(const Arguments& args)
{
    const std::optional<Hertz> hz = args.size() == 1 ? ParseFrequency(args[0]) : std::nullopt;
    if (!hz)
        return Refused();
    m_frequency = *hz;
    return Ok();
}

rigctl::Answer VirtualRig::GetMode(const Arguments& args)
{
    if (!args.empty())
        return Refused();
    return Values({{"Mode", m_mode}, {"Passband", std::to_string(m_passband)}});
}

// A passband of 0 is the mode's normal width, -1 keeps the passband as it
// is (Hamlib's RIG_PASSBAND_NORMAL and RIG_PASSBAND_NOCHANGE).
rigctl::Answer VirtualRig::SetMode(const Arguments& args)
{
    if (args.size() != 2)
        return Refused();
    const server::Mode* mode = RigctlMode(args[0]);
    const std::optional<long long> passband = ParseInteger<long long>(args[1]);
    if (mode == nullptr || !passband || *passband < -1 || *passband > kWidestPassband)
        return Refused();
    m_mode = std::string(mode->rigctl);
    if (*passband == 0)
        m_passband = mode->normalWidthHz;
    else if (*passband > 0)
        m_passband = *passband;
    return Ok();
}

rigctl::Answer VirtualRig::GetVfo(const Arguments& args)
{
    if (!args.empty())
        return Refused();
    return Values({{"VFO", std::string(kVfo)}});
}

rigctl::Answer VirtualRig::SetVfo(const Arguments& args)
{
    if (args.size() != 1 || !IsOurVfo(args[0]))
        return Refused();
    return Ok();
}

rigctl::Answer VirtualRig::GetSplitVfo(const Arguments& args)
{
    if (!args.empty())
        return Refused();
    return Values({{"Split", "0"}, {"TX VFO", std::string(kVfo)}});
}

// Split off, transmitting on our VFO, is the only split there is.
rigctl::Answer VirtualRig::SetSplitVfo(const Arguments& args)
{
    if (args.size() != 2 || ParseInteger<long long>(args[0]) != 0 || !IsOurVfo(args[1]))
        return Refused();
    return Ok();
}

rigctl::Answer VirtualRig::GetPowerStat(const Arguments& args)
{
    if (!args.empty())
        return Refused();
    return Values({{"Power Status", "1"}});
}

// Always on: switching it on is all it takes.
rigctl::Answer VirtualRig::SetPowerStat(const Arguments& args)
{
    if (args.size() != 1 || ParseInteger<long long>(args[0]) != 1)
        return Refused();
    return Ok();
}

// 0: requests carry no VFO argument.
rigctl::Answer VirtualRig::CheckVfo(const Arguments& args)
{
    if (!args.empty())
        return Refused();
    return Values({{"ChkVFO", "0"}});
}

// Hamlib 4.5 asks before every set_mode and, when the answer is an error,
// silently sets nothing.
rigctl::Answer VirtualRig::GetLockMode(const Arguments& args)
{
    if (!args.empty())
        return Refused();
    return Values({{"Locked", "0"}});
}

rigctl::Answer VirtualRig::DumpState(const Arguments& args)
{
    if (!args.empty())
        return Refused();
    // The same for the server's life: written once.
    static const std::shared_ptr<const std::string> block = [] {
        std::string text;
        for (const std::string& line : DumpStateLines())
            text += line + "\n";
        return std::make_shared<const std::string>(std::move(text));
    }();
    rigctl::Answer answer;
    answer.block = block;
    return answer;
}

rigctl::Answer VirtualRig::GetVfoInfo(const Arguments& args)
{
    if (args.size() != 1 || !IsOurVfo(args[0]))
        return Refused();
    return Values({{"Freq", std::to_string(m_frequency)},
                   {"Mode", m_mode},
                   {"Width", std::to_string(m_passband)},
                   {"Split", "0"},
                   {"SatMode", "0"}});
}

} // namespace server
