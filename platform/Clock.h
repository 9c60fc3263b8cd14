#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// A call that ends a thread's sleep early: posted from any thread, taken by the sleeper. Posts
// made while nobody sleeps are kept (as one) until the next sleep takes them.
class WakeUp {
public:
    // Any thread; never blocks for long.
    void post();

    // Blocks until a post or until `deadline`, or until `released` answers true once looked at
    // again after a nudge. True for a post, which is then taken.
    bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& released = {});
    // Makes a waiter look at its `released` again.
    void nudge();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_posted = false;
};

// Monotonic time and sleeping until a point in time, for threads that poll.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // The current monotonic time. Any thread.
    virtual TimePoint now() = 0;

    // Blocks the calling thread until `deadline` has passed; returns at once when it already has.
    // Never called on the main thread.
    virtual void sleepUntil(TimePoint deadline) = 0;

    // As above, but a post to `wakeUp` ends the sleep at once (also one made before the call).
    // True when the post ended it.
    virtual bool sleepUntil(TimePoint deadline, WakeUp& wakeUp) = 0;
};

// The real monotonic clock.
class SteadyClock final : public Clock {
public:
    TimePoint now() override;
    void sleepUntil(TimePoint deadline) override;
    bool sleepUntil(TimePoint deadline, WakeUp& wakeUp) override;
};
