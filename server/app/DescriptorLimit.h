// How many client connections the server's descriptors allow. Each
// connection holds one descriptor; when they run out, accept fails and,
// worse, the unit's port cannot be opened for the exchange that switches
// it back to RX. So the connection limit is set at start-up to what the
// descriptors allow after the server's own, and at that limit the gate
// makes room or refuses (ConnectionGate) before the descriptors run out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace server {

// Fewer connections than this and the server does not start: a station
// program or two and rigctl for a look would not fit.
inline constexpr std::size_t kFewestConnections = 4;

// Descriptors opened for a moment besides those counted at start-up: the
// scan for the program that holds a busy port (three), /proc/self/stat,
// a sysfs attribute, a pipe that stops a wait on the port (two), one more.
inline constexpr std::size_t kDescriptorMargin = 8;

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard
// limit where it is lower; the soft limit in force after.
std::uint64_t RaiseDescriptorLimit();

// Descriptors this process has open now.
std::size_t OpenDescriptors();

// Connections at a time: what the descriptors leave after `reserved`, at
// most `cap`; 0 when none is left.
std::size_t ConnectionsThatFit(std::uint64_t descriptors, std::size_t reserved, std::size_t cap);

} // namespace server
