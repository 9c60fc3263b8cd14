#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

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
//
// A way that can tell what a redraw cost the display server (the X server's time spent from the
// redraw until the compositor's new picture) can also hold the redraws to a share of the
// server's time: a server that takes long for each (a software X server on a large screen) then
// gets fewer than one a frame, a fast one keeps one a frame.
class FramePacer : public QObject {
    Q_OBJECT

public:
    // `draw` puts the newest change on screen and returns whether it redrew anything (a redraw
    // the next frame must wait for). `frameInterval` is one refresh of the screen, asked anew
    // at every change: 0 where the display server's finish is the frame (a Wayland frame
    // callback). `finishLimit`: how long a redraw may stay unfinished, at least. `clock` tells
    // the time (the steady clock; tests give their own).
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    FramePacer(std::function<bool()> draw, std::function<std::chrono::milliseconds()> frameInterval,
        std::chrono::milliseconds finishLimit = std::chrono::milliseconds(64),
        Clock clock = &std::chrono::steady_clock::now);

    // A change waits to be shown: drawn now or later, as above.
    void request();
    // Draws what waits now, whenever the last redraw was (the darkening comes on screen).
    void drawNow();
    // Nothing waits any more (the darkening went off screen); the next request draws at once.
    void cancel();
    // Whether a change waits.
    bool pending() const { return m_pending; }

    // The redraw just made is not done until finish() is called, or `finished` (polled every
    // few milliseconds when given) says so, or the finish limit has passed.
    void awaitFinish(std::function<bool()> finished = {});
    // The display server has done the last redraw.
    void finish();

    // The redraws may keep the display server busy for at most `share` of its time: the next one
    // comes no sooner than the recent redraws took divided by `share`, and never later than the
    // finish limit (the longer of the two above). What a redraw took is what `serverTime`, the
    // server's time spent so far, grew by from the redraw to its finish (finish() or the polled
    // finish); without it, the time that passed. Off by default.
    using ServerTime = std::function<std::optional<std::chrono::nanoseconds>()>;
    void limitServerShare(double share, ServerTime serverTime = {});

    // One refresh of the primary screen, 60 Hz when it does not say.
    static std::chrono::milliseconds primaryScreenFrame();

    // What the display server took for the recent redraws, and the spacing of redraws that
    // keeps them within their share of its time.
    class Budget {
    public:
        explicit Budget(double share)
            : m_share(share)
        {
        }
        // A redraw took the server `cost` from the request to its answer.
        void took(std::chrono::microseconds cost);
        // The least time from one redraw to the next: at least `frame`, at most `limit`.
        std::chrono::milliseconds spacing(std::chrono::milliseconds frame, std::chrono::milliseconds limit) const;

    private:
        double m_share;
        // The recent redraws' cost in microseconds, each new one weighing a quarter; negative
        // before the first.
        double m_cost = -1.0;
    };

private:
    void schedule();
    void finished();
    std::chrono::steady_clock::duration sinceRedraw() const { return m_clock() - *m_redrawAt; }

    std::function<bool()> m_draw;
    std::function<std::chrono::milliseconds()> m_frameInterval;
    std::chrono::milliseconds m_finishLimit;
    Clock m_clock;
    // When the last redraw was made; none after cancel().
    std::optional<std::chrono::steady_clock::time_point> m_redrawAt;
    QTimer m_nextFrame;
    bool m_pending = false;
    bool m_awaiting = false;
    std::optional<Budget> m_budget;
    ServerTime m_serverTime;
    // The server's time spent when the last redraw was made.
    std::optional<std::chrono::nanoseconds> m_serverAtRedraw;
    std::function<bool()> m_finished;
};
