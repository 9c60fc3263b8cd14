#pragma once

#include <chrono>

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
};

// The real monotonic clock.
class SteadyClock final : public Clock {
public:
    TimePoint now() override;
    void sleepUntil(TimePoint deadline) override;
};
