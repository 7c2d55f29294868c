// Runs actions (bytes sent on the far end, a line error raised, the far end
// closed) on a thread of its own, each at its offset from the timeline's
// start, so that a test can time a read against them.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace porttest {

class Timeline {
public:
    using Clock = std::chrono::steady_clock;

    struct Step {
        std::chrono::milliseconds at;
        std::function<void()> action;
    };

    // Starts now. Offsets are from the start, not from the step before, so
    // a late step does not push the later ones back.
    explicit Timeline(std::vector<Step> steps);
    ~Timeline(); // Join()
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    void Join();
    Clock::time_point Start() const { return m_start; }
    // When step i began (valid after Join): no effect of it came earlier.
    Clock::time_point Began(size_t i) const { return m_began.at(i); }

private:
    std::vector<Step> m_steps;
    std::vector<Clock::time_point> m_began;
    Clock::time_point m_start;
    std::thread m_thread;
};

} // namespace porttest
