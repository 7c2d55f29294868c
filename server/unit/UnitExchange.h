// One exchange with the unit, run on the calling thread (in the server, the
// unit's worker thread: UnitWorker.h).
//
// A command is one cycle of open, write, read and close through
// CSerialLink, as zorvane-ctl sends one; a probe is CSerialLink::Probe, as
// its scan makes one. The port is held only for the cycle, so the panel and
// zorvane-ctl keep working beside the server.
//
// A port that another program holds at that moment (its lock or its
// exclusive mode: the port layer's open fails with EBUSY) is most likely
// the panel or zorvane-ctl in the middle of a cycle of its own, so it is
// tried again every kHeldPortRetryStep until kHeldPortPatience after the
// first attempt. Any other failure of the open, a missing device above all,
// ends the cycle at once.
//
// Nothing here logs: the caller decides what the result is worth a line.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace server {

enum class UnitCommand { Receive, Transmit, State };

// The protocol's name of a command ("RX", "TX", "State").
const char* CommandName(UnitCommand command);

// "Com<port>".
std::string PortName(int port);

struct CycleResult {
    enum class Outcome {
        Reported, // a reply came; its state byte is in `state`
        NoAnswer, // the port opened and took the frame, but no reply came
        NoUnit,   // the port could not be opened or set up, or no port is known
    };
    Outcome outcome = Outcome::NoUnit;
    unsigned char state = 0; // reply byte 2 when Reported: 'R', 'T' or whatever the unit sent
    // When Reported: how many of the reply's 4 bytes came before the read
    // ended (1 to 4); with fewer, the rest may still be on its way. 0 else.
    int replyBytes = 0;
    int port = 0;            // 1..16, the port the cycle ran on; 0 for none
    std::chrono::steady_clock::duration took{}; // from the first open attempt to the close
    std::string error;       // what went wrong, when not Reported; names the port
    // When Reported: the reply's bytes as read, zero where none came.
    std::array<unsigned char, 4> reply{};
    // The link's message boxes of the cycle, word for word ("Read length
    // failed: RC=1 Bytes read=0"); the unit worker fills them in.
    std::vector<std::string> messages;
};

inline constexpr std::chrono::milliseconds kHeldPortPatience{200};
inline constexpr std::chrono::milliseconds kHeldPortRetryStep{15};

class UnitExchange {
public:
    // Waits the given time before the next attempt at a held port; false
    // when the wait was cut short and no attempt is to follow.
    using RetryWait = std::function<bool(std::chrono::steady_clock::duration)>;

    explicit UnitExchange(RetryWait wait);

    // Sends the command to Com<port> (1..16) and reads the unit's reply.
    CycleResult Command(UnitCommand command, int port);

    // True when the unit answers the probe on Com<port>. Silent.
    bool Probe(int port);

private:
    struct Attempts;
    template <typename Attempt>
    Attempts WaitOutHold(Attempt attempt, std::chrono::steady_clock::time_point start);

    RetryWait m_wait;
};

} // namespace server
