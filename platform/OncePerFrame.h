#pragma once

#include <QTimer>

#include <chrono>
#include <functional>

// Tells of a run of changes at most once a frame: the first change at once, the last of those
// that come within the frame at its end. For notices that a peer answers with work of its own
// (reading a property again, redrawing), which nobody sees more often than the screen shows.
// Main thread.
class OncePerFrame {
public:
    // One frame at 60 Hz.
    static constexpr std::chrono::milliseconds frame { 16 };

    // `tell` sends the notice; it reads the current state itself.
    explicit OncePerFrame(std::function<void()> tell);

    // Something changed: told now, or at the end of the frame when it was told within it.
    void changed();

private:
    std::function<void()> m_tell;
    QTimer m_frame;
    bool m_untold = false;
};
