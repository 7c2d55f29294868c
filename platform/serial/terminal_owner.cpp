#include "platform/serial/terminal_owner.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <typeinfo>

#include "platform/serial/port_map.h"

namespace serial {
namespace {

// This process's controlling terminal (0: none, or it cannot be told).
// The system backend's answer is read once and kept: the link opens a port
// on every command, and reading /proc costs three system calls and a parse
// where the open itself costs a dozen. Only a new session gives a process
// another controlling terminal: a forked child forgets the parent's answer
// (it is about to call setsid, as a daemon does), and a remembered match is
// read afresh before it refuses anything. What the kept answer cannot see
// is a process that acquires a terminal after its first open without a
// fork; none of our programs does.
// No lock: a lock held by another thread at a fork would stay locked in
// the child. Two threads that read at once store the same answer.
constexpr std::int64_t kNotRead = -1;
std::atomic<std::int64_t> g_controllingTerminal{kNotRead};

void ForgetControllingTerminal()
{
    g_controllingTerminal.store(kNotRead, std::memory_order_relaxed);
}

dev_t ControllingTerminal(Backend& backend, bool fresh)
{
    dev_t device = 0;
    if (typeid(backend) != typeid(SystemBackend))
        return backend.ControllingTerminal(&device) == 0 ? device : 0;
    static const bool forgetsInChild = ::pthread_atfork(nullptr, nullptr, ForgetControllingTerminal) == 0;
    const std::int64_t known = g_controllingTerminal.load(std::memory_order_relaxed);
    if (!fresh && known != kNotRead && forgetsInChild)
        return static_cast<dev_t>(known);
    device = backend.ControllingTerminal(&device) == 0 ? device : 0;
    g_controllingTerminal.store(static_cast<std::int64_t>(device), std::memory_order_relaxed);
    return device;
}

} // namespace

const char* NotOurTerminalReason(Backend& backend, dev_t device)
{
    const char* reason = TerminalNotOwnedReason(device, ControllingTerminal(backend, false));
    if (reason && TerminalNotOwnedReason(device, 0) == nullptr)
        reason = TerminalNotOwnedReason(device, ControllingTerminal(backend, true));
    return reason;
}

} // namespace serial
