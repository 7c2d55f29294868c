// The modes the station offers, one row each, for both protocols: the
// modes station software selects, the data sidebands among them, with the
// normal widths of Hamlib's dummy transceiver. PKTFM is left out: Hamlib
// 4.5 sends it as "FM-D", not by that name.
#pragma once

#include <cstdint>
#include <string_view>

namespace server {

struct Mode {
    std::string_view rigctl;    // as Hamlib writes it on the wire ("PKTUSB")
    std::string_view flrig;     // as flrig names it ("USB-D")
    std::uint64_t bit;          // Hamlib's RIG_MODE_ bit
    std::int64_t normalWidthHz; // the passband "0" stands for
};

// In the order flrig clients list them.
inline constexpr Mode kModes[] = {
    {"USB", "USB", 1u << 2, 2400},       {"LSB", "LSB", 1u << 3, 2400},
    {"CW", "CW", 1u << 1, 500},          {"CWR", "CW-R", 1u << 7, 500},
    {"RTTY", "RTTY", 1u << 4, 300},      {"RTTYR", "RTTY-R", 1u << 8, 300},
    {"AM", "AM", 1u << 0, 8000},         {"FM", "FM", 1u << 5, 15000},
    {"PKTUSB", "USB-D", 1u << 11, 2400}, {"PKTLSB", "LSB-D", 1u << 10, 2400},
};

// The mode of that rigctld name, or nullptr.
constexpr const Mode* RigctlMode(std::string_view name)
{
    for (const Mode& mode : kModes)
        if (mode.rigctl == name)
            return &mode;
    return nullptr;
}

// The mode of that flrig or rigctld name (clients use both), or nullptr.
constexpr const Mode* FlrigMode(std::string_view name)
{
    for (const Mode& mode : kModes)
        if (mode.flrig == name || mode.rigctl == name)
            return &mode;
    return nullptr;
}

} // namespace server
