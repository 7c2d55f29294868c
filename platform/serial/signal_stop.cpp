/*
 * Turns a stop signal into a byte on a pipe whose read end is handed to the port layer as its
 * interrupt descriptor. The constructor makes the pipe and then installs the handler, which
 * records the signal and writes the byte. The destructor undoes this in reverse, while the
 * recorded signal stays for CaughtSignal and can be passed to EndBySignal.
 */
#include "platform/serial/signal_stop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/serial/serial.h"

namespace serial {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// A lock inside the atomic could be held by the very code the handler interrupts, and would then
// never be released.
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores into an atomic int");
std::atomic<int> g_caught{0};
std::atomic<int> g_wakeFd{-1};

struct sigaction g_previous[kSignalCount];
bool g_replaced[kSignalCount];

void OnStopSignal(int signal)
{
    const int savedErrno = errno;
    int none = 0;
    // Swaps only from 0, so SIGINT followed by SIGTERM leaves SIGINT recorded.
    g_caught.compare_exchange_strong(none, signal);
    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        // Non-blocking: a full pipe is readable already, which is all
        // the port layer looks at.
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

SignalStop::SignalStop()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_readFd = fds[0];
    m_writeFd = fds[1];
    // Done before any handler is installed, so the first signal already finds a cleared record and
    // a pipe to write to.
    g_caught.store(0);
    g_wakeFd.store(m_writeFd);
    SetInterruptDescriptor(m_readFd);

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kStopSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; ++i) {
        g_replaced[i] = false;
        if (::sigaction(kStopSignals[i], nullptr, &g_previous[i]) != 0)
            continue;
        // sa_handler is meaningful only without SA_SIGINFO, since it may share storage with
        // sa_sigaction.
        if (g_previous[i].sa_handler == SIG_IGN && !(g_previous[i].sa_flags & SA_SIGINFO))
            continue;
        g_replaced[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
    }
}

SignalStop::~SignalStop()
{
    if (!Installed())
        return;
    for (int i = 0; i < kSignalCount; ++i)
        if (g_replaced[i])
            ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
    SetInterruptDescriptor(-1);
    g_wakeFd.store(-1);
    ::close(m_writeFd);
    ::close(m_readFd);
}

int CaughtSignal()
{
    return g_caught.load();
}

void EndBySignal(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // A blocked signal would only stay pending after raise, so it is unblocked first.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
}

} // namespace serial
