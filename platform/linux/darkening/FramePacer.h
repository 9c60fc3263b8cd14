#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// When a way to darken redraws: every way hands its changes here instead of drawing them, so
// that changes faster than the screen can show (a drag sends a slider event every few
// milliseconds) cost one redraw a frame, the last change always shows, and no change waits
// behind older ones in the display server.
//
// The policy: the first change after a quiet frame is drawn at once; the changes that follow
// within a frame of that redraw are merged, and the newest of them is drawn at the start of the
// next frame, or later, once the display server has finished the redraw before (a way that can
// tell calls awaitFinish() after a redraw and finish() when it is done), but never later than
// four frames or the finish limit after it, whichever is longer. Main thread only.
class FramePacer : public QObject {
    Q_OBJECT

public:
    // `draw` puts the newest change on screen and returns whether it redrew anything (a redraw
    // the next frame must wait for). `frameInterval` is one refresh of the screen, asked anew
    // at every change: 0 where the display server's finish is the frame (a Wayland frame
    // callback). `finishLimit`: how long a redraw may stay unfinished, at least.
    FramePacer(std::function<bool()> draw, std::function<std::chrono::milliseconds()> frameInterval,
        std::chrono::milliseconds finishLimit = std::chrono::milliseconds(64));

    // A change waits to be shown: drawn now or later, as above.
    void request();
    // Draws what waits now, whenever the last redraw was (the darkening comes on screen).
    void drawNow();
    // Nothing waits any more (the darkening went off screen); the next request draws at once.
    void cancel();
    // Whether a change waits.
    bool pending() const { return m_nextFrame.isActive(); }

    // The redraw just made is not done until finish() is called, or `finished` (polled every
    // few milliseconds when given) says so, or the finish limit has passed.
    void awaitFinish(std::function<bool()> finished = {});
    // The display server has done the last redraw.
    void finish();

    // One refresh of the primary screen, 60 Hz when it does not say.
    static std::chrono::milliseconds primaryScreenFrame();

private:
    void schedule();

    std::function<bool()> m_draw;
    std::function<std::chrono::milliseconds()> m_frameInterval;
    std::chrono::milliseconds m_finishLimit;
    QElapsedTimer m_sinceRedraw;
    QTimer m_nextFrame;
    bool m_awaiting = false;
    std::function<bool()> m_finished;
};
