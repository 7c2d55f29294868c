/*
 * Gathers line bytes into four-byte frames and works out each reply; the caller keeps the state
 * AnswerFrame returns and passes it in with the next frame.
 */
#include "sim/UnitProtocol.h"

#include <cstdio>

namespace sim {

Answer AnswerFrame(const Frame& frame, std::uint8_t state)
{
    if (frame[0] != kFrameLead)
        return {std::nullopt, state};
    const std::uint8_t command = frame[1];
    if (command == kProbeCommand)
        return {Reply{kFrameLead, kProbeCommand, state, 0x00}, state};
    const bool known = command == 'R' || command == 'T' || command == 'S';
    if (!known || frame[2] != kCommandFill || frame[3] != kCommandFill)
        return {std::nullopt, state};
    // In state 'R', FA 54 55 55 gives FA 54 54 00, while FA 53 55 55 gives FA 53 52 00.
    const std::uint8_t next = command == 'S' ? state : command;
    return {Reply{kFrameLead, command, next, 0x00}, next};
}

std::optional<Frame> FrameReader::Take(std::uint8_t byte, Clock::time_point readAt)
{
    // Runs before the byte is looked at, so a late lead byte can open a new frame.
    if (!m_partial.empty() && readAt - m_partialSince > kPartialFrameLife)
        m_partial.clear();
    if (m_partial.empty()) {
        if (byte != kFrameLead)
            return std::nullopt;
        m_partialSince = readAt;
    }
    m_partial.push_back(byte);
    if (m_partial.size() < 4)
        return std::nullopt;
    const Frame frame{m_partial[0], m_partial[1], m_partial[2], m_partial[3]};
    m_partial.clear();
    return frame;
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t count)
{
    std::string text;
    // Holds a space, two digits and the terminating null.
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, i ? " %02X" : "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

} // namespace sim
