/*
 * One worker thread sleeps until each step's offset from m_start, stamps m_began and runs the
 * action.
 */
#include "tests/platform/serial/timeline.h"

namespace porttest {

// m_began takes its size from m_steps, so m_steps must be declared first.
Timeline::Timeline(std::vector<Step> steps)
    : m_steps(std::move(steps)), m_began(m_steps.size()), m_start(Clock::now())
{
    m_thread = std::thread([this] {
        for (size_t i = 0; i < m_steps.size(); ++i) {
            std::this_thread::sleep_until(m_start + m_steps[i].at);
            m_began[i] = Clock::now();
            m_steps[i].action();
        }
    });
}

Timeline::~Timeline()
{
    Join();
}

void Timeline::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace porttest
