#include "FramePacer.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace {
// How often a finish that can only be asked for is looked at.
constexpr qint64 finishLook = 2;
// A redraw the display server has not finished after this many frames (or the finish limit) is
// taken as finished: a server that never answers must not stop the darkening.
constexpr qint64 finishLimitFrames = 4;
} // namespace

FramePacer::FramePacer(std::function<bool()> draw, std::function<std::chrono::milliseconds()> frameInterval,
    std::chrono::milliseconds finishLimit)
    : m_draw(std::move(draw))
    , m_frameInterval(std::move(frameInterval))
    , m_finishLimit(finishLimit)
{
    m_nextFrame.setSingleShot(true);
    m_nextFrame.setTimerType(Qt::PreciseTimer);
    connect(&m_nextFrame, &QTimer::timeout, this, &FramePacer::schedule);
}

void FramePacer::request()
{
    if (m_nextFrame.isActive())
        return;
    schedule();
}

// Draws now when the frame has come and the redraw before is done; otherwise looks again when
// one of them can have changed.
void FramePacer::schedule()
{
    const qint64 frame = m_frameInterval().count();
    const qint64 limit = std::max<qint64>(finishLimitFrames * frame, m_finishLimit.count());
    const qint64 since = m_sinceRedraw.isValid() ? m_sinceRedraw.elapsed() : std::max(frame, limit);
    if (m_awaiting && m_finished && m_finished())
        m_awaiting = false;
    if (m_awaiting && since >= limit)
        m_awaiting = false;
    const qint64 left = frame - since;
    if (m_awaiting) {
        // finish() ends the wait early; a polled finish is looked at every few milliseconds.
        m_nextFrame.start(static_cast<int>(std::max<qint64>(m_finished ? finishLook : limit - since, std::max<qint64>(left, 1))));
        return;
    }
    if (left > 0) {
        m_nextFrame.start(static_cast<int>(left));
        return;
    }
    drawNow();
}

void FramePacer::drawNow()
{
    m_nextFrame.stop();
    m_awaiting = false;
    m_finished = {};
    if (m_draw())
        m_sinceRedraw.start();
}

void FramePacer::cancel()
{
    m_nextFrame.stop();
    m_awaiting = false;
    m_finished = {};
    m_sinceRedraw.invalidate();
}

void FramePacer::awaitFinish(std::function<bool()> finished)
{
    m_awaiting = true;
    m_finished = std::move(finished);
}

void FramePacer::finish()
{
    m_awaiting = false;
    m_finished = {};
    if (m_nextFrame.isActive()) {
        m_nextFrame.stop();
        schedule();
    }
}

std::chrono::milliseconds FramePacer::primaryScreenFrame()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal hertz = screen && screen->refreshRate() >= 1.0 ? screen->refreshRate() : 60.0;
    return std::chrono::milliseconds(static_cast<int>(std::lround(1000.0 / hertz)));
}
