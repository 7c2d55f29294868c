// The unit's frame, as the link, the panel and zorvane-ctl speak it.
//
// Every exchange is one 4-byte frame out and one reply of up to 4 bytes
// back. A command frame is lead byte, command byte, two filler bytes:
// FA 52 55 55 asks for receive, FA 54 55 55 for transmit, FA 53 55 55 only
// asks for the state. The unit answers with its state in reply byte 2:
// 'R' receiving, 'T' transmitting. The probe frame is FA 78 00 00; a unit
// echoes 'x' in reply byte 1.
#pragma once

#include "platform/common/wintypes.h"

namespace protocol {

inline constexpr DWORD kFrameLength = 4;

inline constexpr BYTE kLeadByte = 0xFA;
inline constexpr BYTE kFillerByte = 0x55;

// Byte 1 of a frame out: what the unit is asked to do.
inline constexpr BYTE kCommandReceive = 'R';
inline constexpr BYTE kCommandTransmit = 'T';
inline constexpr BYTE kCommandState = 'S';
inline constexpr BYTE kProbeByte = 'x'; // 0x78, also the answer in reply byte 1

// Byte 2 of a reply: the state the unit is in. Any other value is neither.
inline constexpr DWORD kStateByteIndex = 2;
inline constexpr BYTE kStateReceive = 'R';
inline constexpr BYTE kStateTransmit = 'T';

// Which reply byte carries the probe's answer.
inline constexpr DWORD kProbeAnswerIndex = 1;

// What Exchange leaves in byte 0 when no reply came. A reply may begin with
// the same value, so it is no sure sign: see CSerialLink::ReplyReceived.
inline constexpr BYTE kNoReplyMark = 0xFF;

} // namespace protocol
