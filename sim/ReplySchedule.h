// How a unit that misbehaves as told answers: the reply of the protocol
// turned into the bytes that go out and when, without a terminal.
#pragma once

#include "sim/UnitProtocol.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Behaviour {
    bool silent = false;                 // read frames (and obey commands), never answer
    int replyBytes = 4;                  // send only the first k (0..4) bytes of a reply
    std::chrono::milliseconds delay{0};  // wait this long before answering
    std::chrono::milliseconds gap{0};    // wait at least this long after writing one reply byte before the next
    bool garbage = false;                // answer with bytes that mean nothing (no 'x', no state)
    bool flood = false;                  // after a reply, repeat it without end (the latest reply, until Stop, Unplug or flood is cleared)
    std::optional<Reply> fixedReply;     // answer every frame, even one not understood, with these bytes
    // Answer each frame the protocol answers with these as bytes 0, 1 and
    // 3, and the state after the frame in byte 2 (AA BB CC: AA BB 52 CC):
    // a unit whose reply tells nothing of the command it answers.
    std::optional<std::array<std::uint8_t, 3>> stateReply;
    // garbage is 00 13 11 AA. fixedReply wins over garbage, garbage over
    // stateReply; replyBytes, delay, gap and flood apply to whatever is
    // answered; silent wins over all. A command still changes the state
    // when its reply is garbled or left out.
};

// Neither a lead byte, nor the probe's 'x', nor a state.
inline constexpr Reply kGarbageReply{0x00, 0x13, 0x11, 0xAA};

struct ReplySchedule {
    enum class Outcome {
        NotUnderstood, // no reply from the protocol and no fixed reply: nothing is sent
        Silent,        // there was a reply, and the unit keeps it to itself
        Answered,      // bytes (possibly none of them) go out
    };
    Outcome outcome = Outcome::NotUnderstood;
    std::vector<std::uint8_t> bytes;   // what goes out, in order; only when Answered
    std::chrono::milliseconds delay{0}; // before the first byte, counted from the frame's arrival
    std::chrono::milliseconds gap{0};   // before each later byte, counted from the write of the one before
    // Not empty: once bytes are out, this repeats without end and takes
    // the place of any earlier flood. Empty: an earlier flood goes on.
    std::vector<std::uint8_t> floodPattern;

    // How long byte i waits: delay for the first, counted from the frame's
    // arrival; gap for each later one, counted from the write of the byte
    // before it. A later byte that waits 0 goes in the same write.
    std::chrono::milliseconds WaitBefore(std::size_t i) const { return i == 0 ? delay : gap; }
};

// What a unit with behaviour sends for the protocol's reply (none: the
// frame was not understood). replyBytes is held to 0..4; a negative delay
// or gap counts as 0.
ReplySchedule ScheduleReply(const std::optional<Reply>& reply, const Behaviour& behaviour);

// The trace line for a schedule, such as "reply FA 78 52 00, after 20 ms",
// "reply none (silent)" or "reply none (0 bytes)"; empty when the frame
// was not understood (the frame's own line says so).
std::string DescribeReply(const ReplySchedule& schedule);

} // namespace sim
