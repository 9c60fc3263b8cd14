#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// When a way to darken redraws: every way hands its changes here instead of drawing them, so
// that changes faster than the screen can show (a drag sends a slider event every few
// milliseconds) cost one redraw a frame, and the last change always shows.
//
// The policy: the first change after a quiet frame is drawn at once; the changes that follow
// within a frame of that redraw are merged, and the newest of them is drawn at the start of the
// next frame. Main thread only.
class FramePacer : public QObject {
    Q_OBJECT

public:
    // `draw` puts the newest change on screen and returns whether it redrew anything (a redraw
    // the next frame must wait for). `frameInterval` is one refresh of the screen, asked anew
    // at every change.
    FramePacer(std::function<bool()> draw, std::function<std::chrono::milliseconds()> frameInterval);

    // A change waits to be shown: drawn now or at the start of the next frame, as above.
    void request();
    // Draws what waits now, whenever the last redraw was (the darkening comes on screen).
    void drawNow();
    // Nothing waits any more (the darkening went off screen); the next request draws at once.
    void cancel();
    // Whether a change waits for the next frame.
    bool pending() const { return m_nextFrame.isActive(); }

    // One refresh of the primary screen, 60 Hz when it does not say.
    static std::chrono::milliseconds primaryScreenFrame();

private:
    std::function<bool()> m_draw;
    std::function<std::chrono::milliseconds()> m_frameInterval;
    QElapsedTimer m_sinceRedraw;
    QTimer m_nextFrame;
};
