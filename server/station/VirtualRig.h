// VirtualRig: the transceiver zorvaned answers as when it is given no
// upstream transceiver, so that station software that insists on a rig
// (WSJT-X, JS8Call, fldigi, rigctl) can key the unit all the same.
//
// It has one VFO, VFOA; no split; it is always on. It keeps the frequency,
// mode and passband that clients set, one set of values for the whole
// server: what one client tunes, the next one reads. It answers the
// rigctld commands clients send at open and in their polls: frequency,
// mode, VFO, split, power status, chk_vfo, dump_state, get_vfo_info, and
// get_lock_mode (never locked), which Hamlib 4.5 asks before it sets a
// mode. Every other command answers RPRT -11, and an argument it cannot
// take (garbage, a frequency out of range, a mode or VFO it does not have)
// RPRT -1, leaving the values as they were. PTT and quit are the
// station's, never the rig's.
//
// Its dump_state announces exactly that: its frequency range, its modes,
// PTT over CAT, and no levels, functions, parameters or VFO operations, so
// that clients ask for nothing else (no meters).
//
// The flrig front end can set values through Handle too, with the
// requests of the rigctld names ("set_freq", "set_mode"), so that both
// protocols take the same. Not thread-safe: the server calls it from its
// event thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/rigctl/Rigctl.h"

namespace server {

class VirtualRig {
public:
    using Hertz = std::int64_t;

    // The tuning range: from below the 2200 m band to above the highest
    // amateur allocation.
    static constexpr Hertz kLowestFrequency = 1'000;
    static constexpr Hertz kHighestFrequency = 300'000'000'000;
    // The widest passband set_mode takes.
    static constexpr Hertz kWidestPassband = 500'000;

    // 14.074 MHz, USB, 2400 Hz.
    VirtualRig();

    // The answer to one request, by the handler its command's row names
    // (RPRT -11 where it names none); a set changes the values only when
    // it answers RPRT 0.
    rigctl::Answer Handle(const rigctl::Request& request);

    Hertz Frequency() const { return m_frequency; }
    const std::string& Mode() const { return m_mode; }
    Hertz Passband() const { return m_passband; }

    // The mode names set_mode takes, as Hamlib writes them, in the order of
    // Hamlib's mode bits.
    static std::vector<std::string> Modes();

    // The handlers the command table names (RigctlCommands), one a
    // command: the answer to its arguments.
    using Arguments = std::vector<std::string>;
    rigctl::Answer GetFrequency(const Arguments& args);
    rigctl::Answer SetFrequency(const Arguments& args);
    rigctl::Answer GetMode(const Arguments& args);
    rigctl::Answer SetMode(const Arguments& args);
    rigctl::Answer GetVfo(const Arguments& args);
    rigctl::Answer SetVfo(const Arguments& args);
    rigctl::Answer GetSplitVfo(const Arguments& args);
    rigctl::Answer SetSplitVfo(const Arguments& args);
    rigctl::Answer GetPowerStat(const Arguments& args);
    rigctl::Answer SetPowerStat(const Arguments& args);
    rigctl::Answer CheckVfo(const Arguments& args);
    rigctl::Answer GetLockMode(const Arguments& args);
    rigctl::Answer DumpState(const Arguments& args);
    rigctl::Answer GetVfoInfo(const Arguments& args);

private:
    Hertz m_frequency;
    std::string m_mode;
    Hertz m_passband;
};

} // namespace server
