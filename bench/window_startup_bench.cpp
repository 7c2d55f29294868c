// Whole-process measurement of the windowed program against a minimal Qt
// Widgets dialog, on the offscreen platform, in the same run: the time from
// start through the first paint to exit, and the peak resident memory of
// each run. Runs alternate between the two; figures are medians.
//
// Goals: at most 1.2 times the baseline's time and 1.15 times its memory.
// Exits 1 when a goal is missed, 2 when a program could not be measured.
// Accepts (and ignores) the options the benchmark script passes to every
// benchmark; --runs=N sets the number of runs of each program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scoped_ports_directory.h"

namespace {

struct Sample {
    double ms;
    long maxRssKiB;
};

bool RunOnce(const char* program, Sample& sample)
{
    testsupport::ChildOptions options;
    options.in = options.out = options.err = testsupport::Stream::Inherited;
    const auto start = std::chrono::steady_clock::now();
    const testsupport::ProgramResult result = testsupport::RunProgram(program, {}, options);
    const auto end = std::chrono::steady_clock::now();
    sample.ms = std::chrono::duration<double, std::milli>(end - start).count();
    sample.maxRssKiB = result.maxRssKiB;
    return result.failure.empty() && result.exitCode == 0;
}

template <typename T>
T Median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 21;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            runs = std::max(1, std::atoi(argv[i] + 7));

    // Both programs see the same world: offscreen, a private home.
    const sim::ScopedPortsDirectory home(sim::Home::Whole);
    if (!home.Error().empty()) {
        std::fprintf(stderr, "%s\n", home.Error().c_str());
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    const char* programs[2] = {ZORVANE_FIRST_PAINT, BASELINE_FIRST_PAINT};
    std::vector<Sample> samples[2];
    Sample warm{};
    for (const char* program : programs)
        if (!RunOnce(program, warm)) {
            std::fprintf(stderr, "cannot run %s\n", program);
            return 2;
        }
    for (int i = 0; i < runs; ++i)
        for (int p = 0; p < 2; ++p) {
            Sample s{};
            if (!RunOnce(programs[(i + p) % 2], s)) {
                std::fprintf(stderr, "a run of %s failed\n", programs[(i + p) % 2]);
                    return 2;
            }
            samples[(i + p) % 2].push_back(s);
        }

    double ms[2];
    long rss[2];
    for (int p = 0; p < 2; ++p) {
        std::vector<double> times;
        std::vector<long> memory;
        for (const Sample& s : samples[p]) {
            times.push_back(s.ms);
            memory.push_back(s.maxRssKiB);
        }
        ms[p] = Median(times);
        rss[p] = Median(memory);
    }
    const double timeRatio = ms[0] / ms[1];
    const double memoryRatio = static_cast<double>(rss[0]) / static_cast<double>(rss[1]);
    std::printf("start to first paint and exit, %d runs each, medians (offscreen)\n", runs);
    std::printf("  zorvane   %8.1f ms  %8ld KiB peak\n", ms[0], rss[0]);
    std::printf("  baseline  %8.1f ms  %8ld KiB peak\n", ms[1], rss[1]);
    std::printf("  ratio     %8.3f     %8.3f\n", timeRatio, memoryRatio);
    const bool timeOk = timeRatio <= 1.2;
    const bool memoryOk = memoryRatio <= 1.15;
    std::printf("  time goal <= 1.20: %s; memory goal <= 1.15: %s\n", timeOk ? "met" : "MISSED",
                memoryOk ? "met" : "MISSED");
    return timeOk && memoryOk ? 0 : 1;
}
