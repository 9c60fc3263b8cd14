/*
 * Lets a thread sleep until a steady-clock deadline while another cuts the sleep short through
 * WakeUp, whose flag m_posted keeps a post made before the wait.
 */
#include "Clock.h"

#include <thread>

void WakeUp::post()
{
    {
        std::lock_guard lock(m_mutex);
        m_posted = true;
    }
    m_changed.notify_all();
}

bool WakeUp::waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& released)
{
    std::unique_lock lock(m_mutex);
    const auto ended = [&] { return m_posted || (released && released()); };
    // max() means no deadline; the untimed wait avoids clock arithmetic that could overflow.
    if (deadline == std::chrono::steady_clock::time_point::max())
        m_changed.wait(lock, ended);
    else
        m_changed.wait_until(lock, deadline, ended);
    // A post that coincides with the deadline still counts; two posts before this yield one true.
    const bool posted = m_posted;
    m_posted = false;
    return posted;
}

void WakeUp::nudge()
{
    // Under the lock, so that a waiter between its look and its wait cannot miss it.
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}

Clock::TimePoint SteadyClock::now()
{
    return std::chrono::steady_clock::now();
}

void SteadyClock::sleepUntil(TimePoint deadline)
{
    std::this_thread::sleep_until(deadline);
}

bool SteadyClock::sleepUntil(TimePoint deadline, WakeUp& wakeUp)
{
    return wakeUp.waitUntil(deadline);
}
