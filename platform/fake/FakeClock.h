#pragma once

#include "Clock.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

// A clock whose time moves only when a sleeping thread is let go. Every requested sleep is
// recorded in seconds; the sleeper stays blocked until the test releases it, so a test steps a
// polling thread one poll at a time without waiting.
class FakeClock final : public Clock {
public:
    TimePoint now() override;
    void sleepUntil(TimePoint deadline) override;
    // Ends at the test's release or at a post to `wakeUp`; a sleep a post ended counts as let go,
    // and the time stays where it was.
    bool sleepUntil(TimePoint deadline, WakeUp& wakeUp) override;

    // The lengths of all sleeps requested so far, in seconds.
    std::vector<double> sleeps() const;
    std::size_t sleepCount() const;

    // Lets the oldest blocked sleep end; time jumps to its deadline.
    void releaseOne();

    // Waits until `count` sleeps have been requested, serving the calling thread's Qt events
    // meanwhile (the sleeper may be waiting for the main thread). False on timeout.
    bool waitForSleepCount(std::size_t count, int timeoutMs = 5000) const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    TimePoint m_now {};
    std::vector<double> m_sleeps;
    std::size_t m_releases = 0;
    WakeUp* m_wakeUp = nullptr; // the one a sleep waits on now
};
