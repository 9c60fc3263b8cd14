/*
 * Pairs sleeps with releases by number: the nth sleep requested ends once m_releases reaches n. A
 * release given early is therefore kept, and the next sleep returns at once.
 */
#include "FakeClock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

Clock::TimePoint FakeClock::now()
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

void FakeClock::sleepUntil(TimePoint deadline)
{
    std::unique_lock lock(m_mutex);
    m_sleeps.push_back(std::chrono::duration<double>(deadline - m_now).count());
    const std::size_t index = m_sleeps.size();
    m_released.wait(lock, [&] { return m_releases >= index; });
    // A deadline already past never turns the clock back.
    if (deadline > m_now)
        m_now = deadline;
}

bool FakeClock::sleepUntil(TimePoint deadline, WakeUp& wakeUp)
{
    std::size_t index = 0;
    {
        std::lock_guard lock(m_mutex);
        m_sleeps.push_back(std::chrono::duration<double>(deadline - m_now).count());
        index = m_sleeps.size();
        m_wakeUp = &wakeUp;
    }
    // m_mutex is free during this wait, as the condition locks it itself. No real deadline
    // applies.
    const bool posted = wakeUp.waitUntil(TimePoint::max(), [&] {
        std::lock_guard lock(m_mutex);
        return m_releases >= index;
    });
    std::lock_guard lock(m_mutex);
    m_wakeUp = nullptr;
    // A post ended sleep 3 after two releases: the count becomes 3, so the next releaseOne frees
    // sleep 4.
    if (m_releases < index)
        m_releases = index;
    else if (deadline > m_now)
        m_now = deadline;
    return posted;
}

std::vector<double> FakeClock::sleeps() const
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

std::size_t FakeClock::sleepCount() const
{
    std::lock_guard lock(m_mutex);
    return m_sleeps.size();
}

void FakeClock::releaseOne()
{
    WakeUp* wakeUp = nullptr;
    {
        std::lock_guard lock(m_mutex);
        ++m_releases;
        wakeUp = m_wakeUp;
    }
    // Both kinds of sleeper are woken outside the lock they need to recheck the count.
    m_released.notify_all();
    if (wakeUp)
        wakeUp->nudge();
}

bool FakeClock::waitForSleepCount(std::size_t count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (sleepCount() >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}
