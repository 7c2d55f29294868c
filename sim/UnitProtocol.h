// What the unit says, as pure functions: the frames it understands, the
// reply to each and the state it keeps.
//
// The simulator holds its own copy of the frame bytes on purpose: it
// checks the link's frames against an independent account of the device,
// so a mistake made in one place is not repeated in the other.
//
// A frame is 4 bytes and starts with the lead byte FA:
//   probe    FA 78 00 00  ->  FA 78 <state> 00   (78 is 'x')
//   command  FA <c> 55 55 ->  FA <c> <state> 00  (c is 'R', 'T' or 'S')
// RX ('R') and TX ('T') switch the state to their letter first; State
// ('S') only reports it. The probe's bytes 2 and 3 are not looked at.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Frame = std::array<std::uint8_t, 4>;
using Reply = std::array<std::uint8_t, 4>;

inline constexpr std::uint8_t kFrameLead = 0xFA;
inline constexpr std::uint8_t kProbeCommand = 0x78; // 'x'
inline constexpr std::uint8_t kCommandFill = 0x55;  // 'U', bytes 2 and 3 of a command frame

struct Answer {
    std::optional<Reply> reply; // none: the frame is not understood
    std::uint8_t state;         // the state after the frame
};

// The reply of a unit in state to frame, and its state afterwards. A frame
// it does not understand gets no reply and leaves the state as it was.
Answer AnswerFrame(const Frame& frame, std::uint8_t state);

// Gathers the bytes from the line into frames. A frame starts at a lead
// byte (bytes before one are noise, not part of any frame) and is sent in
// one write, so bytes that come more than kPartialFrameLife after their
// lead byte belong to a frame that was cut short: those gathered so far
// are dropped and the search for a lead byte starts again.
class FrameReader {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kPartialFrameLife{200};

    // Takes one byte that was read at the time given; the frame when this
    // byte completes one, else none.
    std::optional<Frame> Take(std::uint8_t byte, Clock::time_point readAt);

private:
    std::vector<std::uint8_t> m_partial;
    Clock::time_point m_partialSince{};
};

// The bytes as two-digit upper-case hexadecimal numbers with a space
// between them ("FA 78 52 00"), as traces show frames and replies.
std::string HexBytes(const std::uint8_t* bytes, std::size_t count);

} // namespace sim
