// The open ports of the port layer, and what it keeps for each.
//
// A handle is not a pointer to a record but the slot number and the open's
// serial packed into a pointer-sized value, so a copy of a handle kept
// after CloseHandle (the link keeps g_hPort) finds a free or reused slot
// and fails with EBADF instead of touching anything.
//
// No lock: the port layer is used from one thread at a time (serial.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <termios.h>
#include <vector>

#include "platform/serial/serial.h"

namespace serial {

// What the port layer keeps for one open port.
struct PortRecord {
    int fd = -1;                  // -1: the slot is free
    std::uintptr_t serial = 0;    // tells this open from earlier ones in the same slot
    COMMTIMEOUTS timeouts{};
    bool abortOnError = false;
    bool lineErrorLatched = false; // nothing acknowledges a line error: it stays until close
    bool countersKnown = false;    // the driver keeps line-error counters
    std::uint64_t lineErrorBaseline = 0; // the counters when abort-on-error was switched on
    DWORD bitsPerSecond = 0;       // the line speed as last read or set; 0 until then
    // The settings the open found, put back at close when a SetCommState
    // of this open changed them: the terminal may be another program's.
    termios found{};
    bool foundKnown = false;
    bool settingsChanged = false;
};

class PortTable {
public:
    static constexpr unsigned kSlotBits = 10;
    // Below 2^kSlotBits - 1, so no handle's low bits are all ones: no handle
    // equals INVALID_HANDLE_VALUE, and none is null since slots count from 1.
    static constexpr std::size_t kMaxSlots = 1000;

    // A handle for a new record holding fd; INVALID_HANDLE_VALUE, with the
    // table as it was, when all slots are taken.
    HANDLE Add(int fd);

    // The handle's record, or null when the handle is not open. It stays
    // valid until the next Add or Remove.
    PortRecord* Find(HANDLE handle);

    // Frees the handle's slot; what it held, or nothing (and the table as it
    // was) when the handle is not open.
    std::optional<PortRecord> Remove(HANDLE handle);

private:
    std::vector<PortRecord> m_slots;
    std::uintptr_t m_nextSerial = 1;
};

// The table of this process.
PortTable& Ports();

} // namespace serial
