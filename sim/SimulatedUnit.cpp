#include "sim/SimulatedUnit.h"

#include "sim/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <utility>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// How long to leave the master alone after it reported a hang-up, so that
// a terminal side nobody holds does not turn the loop into a spin.
constexpr std::chrono::milliseconds kHangUpRest{50};
constexpr std::chrono::milliseconds kSendLimit{1000};

} // namespace

struct SimulatedUnit::Line {
    // A reply byte waits until due. The bytes after the first of a reply
    // are due gapAfterPrevious after the byte before them actually went
    // out (until then due is far off): a late wake-up for one byte then
    // delays the rest instead of shortening the next gap.
    struct Pending {
        Clock::time_point due;
        Clock::duration gapAfterPrevious;
        std::uint8_t byte;
    };

    FrameReader frames;
    std::deque<Pending> outgoing;
    bool flooding = false;
    std::vector<std::uint8_t> floodPattern;
    std::size_t floodOffset = 0;
    bool wantWrite = false;          // the master refused bytes; wait until it takes more
    Clock::time_point restUntil{};   // the master hung up; leave it alone until then
};

SimulatedUnit::SimulatedUnit(std::string portsDirectory, int portNumber, Behaviour behaviour)
    : m_portsDirectory(std::move(portsDirectory)), m_portNumber(portNumber), m_behaviour(std::move(behaviour))
{
}

SimulatedUnit::~SimulatedUnit()
{
    Stop();
}

bool SimulatedUnit::Start()
{
    if (m_thread.joinable()) {
        m_error = "the unit is already answering on " + m_linkPath;
        return false;
    }
    if (!Prepare())
        return false;
    m_thread = std::thread([this] { Loop(); });
    return true;
}

bool SimulatedUnit::Prepare()
{
    if (m_prepared) {
        m_error = "the unit is already started on " + m_linkPath;
        return false;
    }
    m_error.clear();
    if (m_portNumber < 1 || m_portNumber > 16) {
        m_error = "port number " + std::to_string(m_portNumber) + " is not between 1 and 16";
        return false;
    }
    std::string directory = m_portsDirectory;
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    if (directory.empty()) {
        m_error = "no ports directory given";
        return false;
    }
    m_linkPath = directory + "/com" + std::to_string(m_portNumber);
    m_lockPath = directory + "/.com" + std::to_string(m_portNumber) + ".lock";
    m_devicePath.clear();

    const auto fail = [this](const std::string& reason) {
        m_error = reason;
        Release();
        return false;
    };

    if (const std::string reason = MakeDirectories(directory); !reason.empty())
        return fail(reason);
    // Before anything else: a unit refused because the port is taken must
    // not have touched the link.
    switch (m_portLock.Take(m_lockPath)) {
    case PortLock::Outcome::Taken:
        break;
    case PortLock::Outcome::HeldByAnother:
        return fail("com" + std::to_string(m_portNumber) + " in " + directory + " belongs to a unit that is running" +
                    m_portLock.Holder() + "; its link " + m_linkPath +
                    " is left as it is (stop that unit first, or choose another port)");
    case PortLock::Outcome::Failed:
        return fail(m_portLock.Error());
    }

    FileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master)
        return fail("cannot open a pseudo-terminal: " + ErrnoText(errno));
    // The loop must never block on the master: a client that stops reading
    // would freeze every answer and Stop with it.
    const int flags = ::fcntl(master.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail("cannot make the pseudo-terminal non-blocking: " + ErrnoText(errno));
    if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0)
        return fail("cannot unlock the pseudo-terminal: " + ErrnoText(errno));
    char name[PATH_MAX];
    if (::ptsname_r(master.Get(), name, sizeof name) != 0)
        return fail("cannot name the pseudo-terminal: " + ErrnoText(errno));
    m_devicePath = name;

    // Held for the unit's whole life: without it the master reports a
    // hang-up between a client's close and its next open. No flock here, or
    // the client's exclusive open would fail.
    FileDescriptor keepAlive(::open(m_devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!keepAlive)
        return fail("cannot open " + m_devicePath + ": " + ErrnoText(errno));
    // A new terminal echoes and translates; bytes sent before a client has
    // configured the line must reach it unchanged and not bounce back.
    termios settings{};
    if (::tcgetattr(keepAlive.Get(), &settings) != 0)
        return fail("cannot read the settings of " + m_devicePath + ": " + ErrnoText(errno));
    ::cfmakeraw(&settings);
    if (::tcsetattr(keepAlive.Get(), TCSANOW, &settings) != 0)
        return fail("cannot make " + m_devicePath + " raw: " + ErrnoText(errno));
    SetLine(std::move(master), std::move(keepAlive));

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("cannot create the wake pipe: " + ErrnoText(errno));
    m_wakeRead.Reset(wake[0]);
    m_wakeWrite.store(wake[1]);

    if (!MakeLink())
        return fail(m_error);

    m_prepared = true;
    return true;
}

bool SimulatedUnit::MakeLink()
{
    if (::symlink(m_devicePath.c_str(), m_linkPath.c_str()) == 0) {
        m_linkMade = true;
        return true;
    }
    if (errno != EEXIST) {
        m_error = "cannot create the link " + m_linkPath + ": " + ErrnoText(errno);
        return false;
    }
    struct stat info{};
    if (::lstat(m_linkPath.c_str(), &info) != 0) {
        m_error = "cannot inspect " + m_linkPath + ": " + ErrnoText(errno);
        return false;
    }
    if (!S_ISLNK(info.st_mode)) {
        m_error = m_linkPath + " exists and is not a symbolic link; it is left as it is";
        return false;
    }
    // We hold the port's lock, so no running unit owns this link: a link to
    // a pseudo-terminal or one that dangles was left by a unit that died.
    const std::optional<std::string> target = ReadLink(m_linkPath);
    struct stat device{};
    const bool dangling = ::stat(m_linkPath.c_str(), &device) != 0;
    if (!dangling && (!target || target->rfind("/dev/pts/", 0) != 0)) {
        m_error = m_linkPath + " links to " + target.value_or("?") +
                  ", not to a pseudo-terminal; it is left as it is";
        return false;
    }
    // Swapped in by rename, so that a client never finds the name missing.
    const std::string fresh = m_linkPath + ".new." + std::to_string(::getpid());
    ::unlink(fresh.c_str());
    if (::symlink(m_devicePath.c_str(), fresh.c_str()) != 0) {
        m_error = "cannot create the link " + fresh + ": " + ErrnoText(errno);
        return false;
    }
    if (::rename(fresh.c_str(), m_linkPath.c_str()) != 0) {
        m_error = "cannot replace the link " + m_linkPath + ": " + ErrnoText(errno);
        ::unlink(fresh.c_str());
        return false;
    }
    m_linkMade = true;
    return true;
}

void SimulatedUnit::Stop()
{
    RequestStop();
    if (m_thread.joinable()) {
        m_thread.join();
    } else {
        // Run may be answering on another thread.
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_looping; });
    }
    Release();
    std::lock_guard lock(m_mutex);
    m_stop.store(false);
    m_unplugRequested = false;
    m_unplugged = false;
}

void SimulatedUnit::Release()
{
    if (m_linkMade) {
        // Someone may have put another link in its place since; that stays.
        if (ReadLink(m_linkPath) == m_devicePath)
            ::unlink(m_linkPath.c_str());
        m_linkMade = false;
    }
    m_portLock.Release();
    CloseLine();
    m_wakeRead.Reset();
    {
        // Out of the atomic before it is closed: a RequestStop from then on
        // finds -1 and writes nothing.
        const FileDescriptor wakeWrite(m_wakeWrite.exchange(-1));
    }
    m_prepared = false;
}

void SimulatedUnit::SetLine(FileDescriptor master, FileDescriptor slaveKeepAlive)
{
    std::lock_guard lock(m_lineMutex);
    m_master = std::move(master);
    m_slaveKeepAlive = std::move(slaveKeepAlive);
}

// The far end goes, the terminal side's number stays taken until Stop: the
// link then names a device that is gone, and no pseudo-terminal made
// meanwhile (another unit's, another test's) can take that number and be
// reached through the dangling link.
void SimulatedUnit::UnplugLine()
{
    std::lock_guard lock(m_lineMutex);
    m_master.Reset();
}

void SimulatedUnit::CloseLine()
{
    std::lock_guard lock(m_lineMutex);
    m_slaveKeepAlive.Reset();
    m_master.Reset();
}

int SimulatedUnit::MasterFd() const
{
    std::lock_guard lock(m_lineMutex);
    return m_master.Get();
}

void SimulatedUnit::Unplug()
{
    std::unique_lock lock(m_mutex);
    if (m_looping) {
        // The loop owns the master while it runs; it closes the line itself.
        m_unplugRequested = true;
        lock.unlock();
        Wake();
        lock.lock();
        m_changed.wait(lock, [this] { return m_unplugged || !m_looping; });
        if (m_unplugged)
            return;
    }
    UnplugLine();
    m_unplugged = true;
}

bool SimulatedUnit::Run()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_looping || m_thread.joinable()) {
            m_error = "the unit is already answering on " + m_linkPath;
            return false;
        }
    }
    if (!m_prepared && !Prepare())
        return false;
    return Loop();
}

void SimulatedUnit::RequestStop()
{
    const int saved = errno;
    m_stop.store(true);
    Wake();
    errno = saved;
}

void SimulatedUnit::Wake()
{
    const int fd = m_wakeWrite.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
}

void SimulatedUnit::SetBehaviour(const Behaviour& behaviour)
{
    {
        std::lock_guard lock(m_mutex);
        m_behaviour = behaviour;
    }
    Wake(); // a flood that was switched off ends now, not at the next frame
}

void SimulatedUnit::SetState(std::uint8_t state)
{
    std::lock_guard lock(m_mutex);
    m_state = state;
}

std::uint8_t SimulatedUnit::State() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

void SimulatedUnit::SetTrace(std::function<void(const std::string& line)> trace)
{
    m_trace = std::move(trace);
}

void SimulatedUnit::Trace(const std::string& line) const
{
    if (m_trace && !line.empty())
        m_trace(line);
}

bool SimulatedUnit::Send(const std::vector<std::uint8_t>& bytes)
{
    // Held throughout: Unplug and Stop close the master only after a Send
    // that uses it has ended, and a Send after them finds -1, never a
    // descriptor number the process has since given to another file.
    std::lock_guard lock(m_lineMutex);
    const int master = m_master.Get();
    if (master < 0)
        return false;
    const auto deadline = Clock::now() + kSendLimit;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(master, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd out{master, POLLOUT, 0};
        if (::poll(&out, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

std::vector<std::uint8_t> SimulatedUnit::Received() const
{
    std::lock_guard lock(m_mutex);
    return {m_received.begin(), m_received.end()};
}

std::uint64_t SimulatedUnit::BytesReceived() const
{
    std::lock_guard lock(m_mutex);
    return m_bytesReceived;
}

int SimulatedUnit::FramesReceived() const
{
    std::lock_guard lock(m_mutex);
    return m_frames;
}

bool SimulatedUnit::WaitForFrames(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_frames >= n; });
}

bool SimulatedUnit::WaitForBytes(std::uint64_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_bytesReceived >= n; });
}

bool SimulatedUnit::Loop()
{
    {
        std::lock_guard lock(m_mutex);
        m_looping = true;
    }
    Line line;
    bool ok = true;
    while (!m_stop.load()) {
        {
            std::lock_guard lock(m_mutex);
            if (m_unplugRequested && !m_unplugged) {
                UnplugLine();
                line = Line{};
                m_unplugged = true;
                m_changed.notify_all();
            }
            if (!m_behaviour.flood)
                line.flooding = false;
        }

        auto now = Clock::now();
        const bool masterUsable = m_master && now >= line.restUntil;
        if (masterUsable && !line.wantWrite && !Flush(line))
            line.restUntil = now + kHangUpRest;

        pollfd fds[2] = {{m_wakeRead.Get(), POLLIN, 0}, {-1, 0, 0}};
        std::optional<Clock::time_point> wakeAt;
        if (m_master && now >= line.restUntil) {
            fds[1] = {m_master.Get(), static_cast<short>(POLLIN | (line.wantWrite ? POLLOUT : 0)), 0};
            if (!line.wantWrite && !line.outgoing.empty())
                wakeAt = line.outgoing.front().due;
        } else if (m_master) {
            wakeAt = line.restUntil;
        }
        int timeoutMs = -1;
        if (wakeAt) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now);
            timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }

        const int ready = ::poll(fds, 2, timeoutMs);
        m_wakeUps.fetch_add(1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            m_error = "waiting for the line failed: " + ErrnoText(errno);
            ok = false;
            break;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(m_wakeRead.Get(), drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].fd < 0 || fds[1].revents == 0)
            continue;
        if (fds[1].revents & POLLOUT)
            line.wantWrite = false;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t bytes[4096];
            const ssize_t n = ::read(m_master.Get(), bytes, sizeof bytes);
            if (n > 0) {
                Take(line, bytes, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // No terminal side open (EIO): nothing to read or answer.
                line.restUntil = Clock::now() + kHangUpRest;
                line.wantWrite = false;
            }
        }
    }
    std::lock_guard lock(m_mutex);
    m_looping = false;
    m_changed.notify_all();
    return ok;
}

// Writes what is due, and flood bytes when nothing else waits. False when
// the master refused for a reason other than a full queue.
bool SimulatedUnit::Flush(Line& line)
{
    const auto now = Clock::now();
    while (!line.outgoing.empty() && line.outgoing.front().due <= now) {
        std::uint8_t bytes[64];
        std::size_t count = 0;
        for (const Line::Pending& pending : line.outgoing) {
            // A byte that keeps a gap goes in a write of its own.
            if (pending.due > now || count == sizeof bytes || (count > 0 && pending.gapAfterPrevious.count() > 0))
                break;
            bytes[count++] = pending.byte;
        }
        const ssize_t n = ::write(m_master.Get(), bytes, count);
        if (n > 0) {
            line.outgoing.erase(line.outgoing.begin(), line.outgoing.begin() + n);
            if (!line.outgoing.empty() && line.outgoing.front().gapAfterPrevious.count() > 0)
                line.outgoing.front().due = Clock::now() + line.outgoing.front().gapAfterPrevious;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            line.wantWrite = true;
            return true;
        }
        return false;
    }
    if (!line.outgoing.empty() || !line.flooding)
        return true;

    std::uint8_t chunk[1024];
    const std::size_t size = line.floodPattern.size();
    for (std::size_t i = 0; i < sizeof chunk; ++i)
        chunk[i] = line.floodPattern[(line.floodOffset + i) % size];
    const ssize_t n = ::write(m_master.Get(), chunk, sizeof chunk);
    if (n > 0)
        line.floodOffset = (line.floodOffset + static_cast<std::size_t>(n)) % size;
    else if (n < 0 && errno != EINTR && errno != EAGAIN)
        return false;
    // Either way, go on as soon as the line takes more: poll, never spin.
    line.wantWrite = true;
    return true;
}

void SimulatedUnit::Take(Line& line, const std::uint8_t* bytes, std::size_t count)
{
    const auto now = Clock::now();
    {
        std::lock_guard lock(m_mutex);
        m_received.insert(m_received.end(), bytes, bytes + count);
        if (m_received.size() > kReceivedKeptBytes)
            m_received.erase(m_received.begin(),
                             m_received.begin() + static_cast<std::ptrdiff_t>(m_received.size() - kReceivedKeptBytes));
        m_bytesReceived += count;
    }
    m_changed.notify_all();
    for (std::size_t i = 0; i < count; ++i) {
        if (const std::optional<Frame> frame = line.frames.Take(bytes[i], now))
            Answer(line, *frame);
    }
}

void SimulatedUnit::Answer(Line& line, const Frame& frame)
{
    const auto now = Clock::now();
    Behaviour behaviour;
    std::optional<Reply> reply;
    {
        std::lock_guard lock(m_mutex);
        ++m_frames;
        behaviour = m_behaviour;
        const sim::Answer answer = AnswerFrame(frame, m_state);
        reply = answer.reply;
        m_state = answer.state;
    }
    m_changed.notify_all();

    const ReplySchedule schedule = ScheduleReply(reply, behaviour);
    // Behind whatever is still queued: the line sends in order.
    const auto firstDue = now + schedule.delay;
    for (std::size_t i = 0; i < schedule.bytes.size(); ++i) {
        const auto wait = schedule.WaitBefore(i);
        const bool spaced = i > 0 && wait.count() > 0;
        line.outgoing.push_back({spaced ? Clock::time_point::max() : firstDue,
                                 spaced ? Clock::duration(wait) : Clock::duration::zero(), schedule.bytes[i]});
    }
    if (!schedule.floodPattern.empty()) {
        line.flooding = true;
        line.floodPattern = schedule.floodPattern;
        line.floodOffset = 0;
    }

    // Traces are only put together when someone reads them, and after the
    // reply is queued.
    if (!m_trace)
        return;
    const std::string frameText = "frame " + HexBytes(frame.data(), frame.size());
    if (schedule.outcome == ReplySchedule::Outcome::NotUnderstood) {
        Trace(frameText + ": not understood, no reply");
        return;
    }
    Trace(frameText);
    Trace(DescribeReply(schedule));
}

} // namespace sim
