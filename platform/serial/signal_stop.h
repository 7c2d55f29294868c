// Ending a program at a signal without leaving the port held.
//
// Killed in the middle of an exchange, the program would leave the port in
// exclusive mode (on a pseudo-terminal the flag outlives the descriptor),
// and every later unprivileged open would fail. While a SignalStop lives,
// SIGINT, SIGTERM, SIGHUP and SIGPIPE only note the signal and wake the port
// layer: the read or write in progress fails at once with EINTR (see
// SetInterruptDescriptor in serial.h), the link closes the port as usual, and
// the program then ends by the same signal with EndBySignal, so that its
// parent sees 128 + signal as after the default action.
//
// A signal that was ignored when the program started stays ignored, as a
// shell expects of a command started in the background.
#pragma once

namespace serial {

// One at a time: the handlers and what they replaced are process-wide.
class SignalStop {
public:
    // Installs the handlers and the interrupt descriptor. Installed() is
    // false when the pipe could not be made; the signals then keep their
    // default actions.
    SignalStop();
    // Puts back the actions and the interrupt descriptor there were before.
    ~SignalStop();
    SignalStop(const SignalStop&) = delete;
    SignalStop& operator=(const SignalStop&) = delete;

    bool Installed() const { return m_readFd >= 0; }

private:
    int m_readFd = -1;
    int m_writeFd = -1;
};

// The first of the signals that came while the last SignalStop lived
// (also after it has gone); 0 when none has. Async-signal-safe.
int CaughtSignal();

// Ends the process by the signal with its default action. Returns only if
// that action does not end it (then the caller should exit 128 + signal).
void EndBySignal(int signal);

} // namespace serial
