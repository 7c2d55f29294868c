// Speed of the unit link on a pseudo-terminal with the simulated unit
// answering at once.
//
//   BM_BareTermiosCycle   the baseline: open, configure, write, read, close
//                         written directly on termios
//   BM_CommandCycle       CSerialLink: construct, Open, Exchange, Close
//   BM_ScanWithoutDevices Probe of Com1..Com16 with no device behind any
//   BM_ReadLatency*       when ReadFile returns, against when the bytes came
//   BM_CtlStateProcess    the whole `zorvane-ctl state --port Com3` process
//   BM_BareCycleProcess   the whole process of bare_cycle, a C program doing
//                         the same cycle: the floor for a one-shot command
//   BM_CtlStateOverBareProcess  both processes in turn; the ratio of their
//                         medians (goal: at most 1.5)
//
// Run with --benchmark_repetitions=N and compare medians of one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <chrono>
#include <vector>
#include <cstring>
#include <thread>

#include "link/SerialLink.h"
#include "platform/common/msgbox.h"
#include "sim/SimulatedUnit.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"


namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct UnitOnCom3 {
    sim::ScopedPortsDirectory ports;
    sim::SimulatedUnit unit{ports.Ports(), 3};
    UnitOnCom3()
    {
        if (!unit.Start())
            std::abort();
    }
};

// The baseline: the same cycle written directly on termios, with no port
// map, no locks and no time-out bookkeeping. True when the reply came.
bool BareTermiosCycle(const std::string& path)
{
    const unsigned char frame[4] = {0xFA, 0x53, 0x55, 0x55};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B9600);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &tio);
    ::tcflush(fd, TCIOFLUSH);
    unsigned char reply[4] = {};
    size_t got = 0;
    if (::write(fd, frame, 4) == 4) {
        while (got < 4) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 990) <= 0)
                break;
            const ssize_t n = ::read(fd, reply + got, 4 - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return got == 4;
}

// The program's cycle: construct, Open, Exchange, Close.
bool CommandCycle(const CString& port)
{
    CSerialLink link(port);
    if (!link.Open())
        return false;
    BYTE frame[4] = {0xFA, 0x53, 0x55, 0x55};
    link.Exchange(frame);
    link.Close();
    return frame[2] == 'R';
}

void BM_BareTermiosCycle(benchmark::State& state)
{
    UnitOnCom3 setup;
    for (auto _ : state)
        if (!BareTermiosCycle(setup.unit.LinkPath()))
            state.SkipWithError("no reply");
}
BENCHMARK(BM_BareTermiosCycle)->Unit(benchmark::kMicrosecond);

void BM_CommandCycle(benchmark::State& state)
{
    UnitOnCom3 setup;
    const CString port("Com3");
    for (auto _ : state)
        if (!CommandCycle(port))
            state.SkipWithError("no reply");
}
BENCHMARK(BM_CommandCycle)->Unit(benchmark::kMicrosecond);

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Both cycles in turn against the same unit, so that a busy machine slows
// both alike; reports the medians and their ratio (goal: at most 1.25).
void BM_CommandCycleOverBaseline(benchmark::State& state)
{
    UnitOnCom3 setup;
    const CString port("Com3");
    std::vector<double> bare, link;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const bool bareOk = BareTermiosCycle(setup.unit.LinkPath());
        auto t1 = Clock::now();
        const bool linkOk = CommandCycle(port);
        auto t2 = Clock::now();
        if (!bareOk || !linkOk)
            state.SkipWithError("no reply");
        bare.push_back(Ms(t1 - t0) * 1000.0);
        link.push_back(Ms(t2 - t1) * 1000.0);
    }
    const double b = Median(bare), l = Median(link);
    state.counters["baseline_us"] = b;
    state.counters["cycle_us"] = l;
    state.counters["ratio"] = b > 0 ? l / b : 0.0;
}
BENCHMARK(BM_CommandCycleOverBaseline)->Iterations(4000)->Unit(benchmark::kMicrosecond);

void BM_ScanWithoutDevices(benchmark::State& state)
{
    sim::ScopedPortsDirectory ports; // empty: no port has a device
    for (auto _ : state) {
        CSerialLink link(CString(""));
        bool found = false;
        for (int i = 1; i <= 16 && !found; ++i)
            found = link.Probe(i);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ScanWithoutDevices)->Unit(benchmark::kMicrosecond);

// A read on an open port with the unit's time-outs; the far end writes
// `bytes` bytes `after` the read began (none if bytes is 0). Reports how
// long after the last byte was written the read returned.
struct TimedRead {
    double sinceLastByteMs;
    double totalMs;
    DWORD got;
};

TimedRead ReadWithFarEnd(int bytes, std::chrono::milliseconds after)
{
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        std::abort();
    sim::ScopedPortsDirectory ports;
    ::symlink(name, (ports.Ports() + "/com1").c_str());
    CSerialLink link(CString("Com1"));
    if (!link.Open())
        std::abort();

    Clock::time_point lastByte{};
    std::thread writer([&] {
        if (bytes == 0)
            return;
        std::this_thread::sleep_until(Clock::now() + after);
        const unsigned char data[4] = {0xFA, 0x78, 0x52, 0x00};
        lastByte = Clock::now();
        if (::write(master, data, static_cast<size_t>(bytes)) != bytes)
            std::abort();
    });
    unsigned char reply[4] = {};
    DWORD got = 0;
    const auto began = Clock::now();
    ReadFile(g_hPort, reply, 4, &got, nullptr);
    const auto ended = Clock::now();
    writer.join();
    link.Close();
    ::close(slave);
    ::close(master);
    return {bytes ? Ms(ended - lastByte) : 0.0, Ms(ended - began), got};
}

void BM_ReadLatencyFullReply(benchmark::State& state)
{
    double worst = 0;
    for (auto _ : state) {
        const TimedRead r = ReadWithFarEnd(4, 20ms);
        state.SetIterationTime(r.sinceLastByteMs / 1000.0);
        worst = std::max(worst, r.sinceLastByteMs);
        if (r.got != 4)
            state.SkipWithError("short read");
    }
    state.counters["worst_ms_after_4th_byte"] = worst;
}
BENCHMARK(BM_ReadLatencyFullReply)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ReadLatencyShortReply(benchmark::State& state)
{
    double worst = 0;
    for (auto _ : state) {
        const TimedRead r = ReadWithFarEnd(2, 20ms);
        // the read must end 50 ms after the second byte
        state.SetIterationTime((r.sinceLastByteMs - 50.0) / 1000.0);
        worst = std::max(worst, r.sinceLastByteMs - 50.0);
        if (r.got != 2)
            state.SkipWithError("wrong count");
    }
    state.counters["worst_ms_after_gap"] = worst;
}
BENCHMARK(BM_ReadLatencyShortReply)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ReadSilent(benchmark::State& state)
{
    double lo = 1e9, hi = 0;
    for (auto _ : state) {
        const TimedRead r = ReadWithFarEnd(0, 0ms);
        state.SetIterationTime(r.totalMs / 1000.0);
        lo = std::min(lo, r.totalMs);
        hi = std::max(hi, r.totalMs);
    }
    state.counters["min_ms"] = lo;
    state.counters["max_ms"] = hi;
}
BENCHMARK(BM_ReadSilent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Runs one whole process with standard output on /dev/null; true when it
// exited with 0.
bool RunProcess(const char* path, std::vector<std::string> arguments)
{
    testsupport::ChildOptions options;
    options.in = options.err = testsupport::Stream::Inherited;
    options.out = testsupport::Stream::DevNull;
    const testsupport::ProgramResult result = testsupport::RunProgram(path, arguments, options);
    return result.failure.empty() && result.exitCode == 0;
}

bool CtlStateProcess()
{
    return RunProcess(ZORVANE_CTL, {"state", "--port", "Com3"});
}

bool BareCycleProcess(const UnitOnCom3& setup)
{
    return RunProcess(ZORVANE_BARE_CYCLE, {setup.unit.LinkPath()});
}

void BM_CtlStateProcess(benchmark::State& state)
{
    UnitOnCom3 setup;
    for (auto _ : state)
        if (!CtlStateProcess())
            state.SkipWithError("zorvane-ctl state failed");
}
BENCHMARK(BM_CtlStateProcess)->Unit(benchmark::kMillisecond);

void BM_BareCycleProcess(benchmark::State& state)
{
    UnitOnCom3 setup;
    for (auto _ : state)
        if (!BareCycleProcess(setup))
            state.SkipWithError("bare cycle failed");
}
BENCHMARK(BM_BareCycleProcess)->Unit(benchmark::kMillisecond);

// Both processes in turn against the same unit, so that a busy machine
// slows both alike; reports the medians and their ratio (goal: at most 1.5).
void BM_CtlStateOverBareProcess(benchmark::State& state)
{
    UnitOnCom3 setup;
    std::vector<double> bare, ctl;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const bool bareOk = BareCycleProcess(setup);
        auto t1 = Clock::now();
        const bool ctlOk = CtlStateProcess();
        auto t2 = Clock::now();
        if (!bareOk || !ctlOk)
            state.SkipWithError("a process failed");
        bare.push_back(Ms(t1 - t0));
        ctl.push_back(Ms(t2 - t1));
    }
    const double b = Median(bare), c = Median(ctl);
    state.counters["bare_ms"] = b;
    state.counters["ctl_ms"] = c;
    state.counters["ratio"] = b > 0 ? c / b : 0.0;
}
BENCHMARK(BM_CtlStateOverBareProcess)->Iterations(400)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
