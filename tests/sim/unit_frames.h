// The frames a test sends the simulated unit and the answer it expects to
// its probe, written out byte by byte here rather than taken from the
// unit's own protocol code, so that a fault there shows.
#pragma once

#include "tests/sim/terminal.h"

namespace simtest {

inline const Bytes kProbe{0xFA, 0x78, 0x00, 0x00};
inline const Bytes kRx{0xFA, 0x52, 0x55, 0x55};
inline const Bytes kTx{0xFA, 0x54, 0x55, 0x55};
inline const Bytes kState{0xFA, 0x53, 0x55, 0x55};
// A unit in the receive state answers the probe with this.
inline const Bytes kAnswerR{0xFA, 0x78, 'R', 0x00};

} // namespace simtest
