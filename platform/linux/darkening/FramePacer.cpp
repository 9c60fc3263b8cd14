#include "FramePacer.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace {
// How often a finish that can only be asked for is looked at.
constexpr qint64 finishLook = 1;
// A redraw the display server has not finished after this many frames (or the finish limit) is
// taken as finished: a server that never answers must not stop the darkening.
constexpr qint64 finishLimitFrames = 4;
} // namespace

FramePacer::FramePacer(std::function<bool()> draw, std::function<std::chrono::milliseconds()> frameInterval,
    std::chrono::milliseconds finishLimit, Clock clock)
    : m_draw(std::move(draw))
    , m_frameInterval(std::move(frameInterval))
    , m_finishLimit(finishLimit)
    , m_clock(std::move(clock))
{
    m_nextFrame.setSingleShot(true);
    m_nextFrame.setTimerType(Qt::PreciseTimer);
    connect(&m_nextFrame, &QTimer::timeout, this, &FramePacer::schedule);
}

void FramePacer::request()
{
    m_pending = true;
    if (m_nextFrame.isActive())
        return;
    schedule();
}

void FramePacer::limitServerShare(double share, ServerTime serverTime)
{
    m_budget.emplace(share);
    m_serverTime = std::move(serverTime);
}

// Draws now when the frame (or the budget's spacing) has come and the redraw before is done;
// otherwise looks again when one of them can have changed.
void FramePacer::schedule()
{
    const qint64 frame = m_frameInterval().count();
    const qint64 limit = std::max<qint64>(finishLimitFrames * frame, m_finishLimit.count());
    const qint64 since = m_redrawAt ? std::chrono::duration_cast<std::chrono::milliseconds>(sinceRedraw()).count()
                                    : std::max(frame, limit);
    if (m_awaiting && m_finished && m_finished())
        finished();
    if (m_awaiting && since >= limit)
        m_awaiting = false;
    const qint64 spacing = m_budget
        ? m_budget->spacing(std::chrono::milliseconds(frame), std::chrono::milliseconds(limit)).count()
        : frame;
    const qint64 left = spacing - since;
    if (m_awaiting) {
        // The budget needs to know when the redraw ended, so its polled finish is looked at until
        // then, change or not. Otherwise only a waiting change looks, and not before its frame;
        // finish() ends the wait early.
        if (m_finished && m_budget)
            m_nextFrame.start(static_cast<int>(finishLook));
        else if (m_pending)
            m_nextFrame.start(
                static_cast<int>(std::max<qint64>(m_finished ? finishLook : limit - since, std::max<qint64>(left, 1))));
        return;
    }
    if (!m_pending)
        return;
    if (left > 0) {
        m_nextFrame.start(static_cast<int>(left));
        return;
    }
    drawNow();
}

void FramePacer::drawNow()
{
    m_nextFrame.stop();
    m_pending = false;
    m_awaiting = false;
    m_finished = {};
    // Read before the redraw goes out, so that the server's work for it all counts.
    const std::optional<std::chrono::nanoseconds> server = m_serverTime ? m_serverTime() : std::nullopt;
    if (!m_draw())
        return;
    m_redrawAt = m_clock();
    m_serverAtRedraw = server;
    if (m_awaiting && m_finished && m_budget)
        m_nextFrame.start(static_cast<int>(finishLook));
}

void FramePacer::cancel()
{
    m_nextFrame.stop();
    m_pending = false;
    m_awaiting = false;
    m_finished = {};
    m_redrawAt.reset();
}

void FramePacer::awaitFinish(std::function<bool()> finished)
{
    m_awaiting = true;
    m_finished = std::move(finished);
}

void FramePacer::finish()
{
    if (m_awaiting)
        finished();
    m_nextFrame.stop();
    schedule();
}

void FramePacer::finished()
{
    m_awaiting = false;
    m_finished = {};
    if (!m_budget || !m_redrawAt)
        return;
    if (!m_serverTime) {
        m_budget->took(std::chrono::duration_cast<std::chrono::microseconds>(sinceRedraw()));
        return;
    }
    const std::optional<std::chrono::nanoseconds> server = m_serverTime();
    if (server && m_serverAtRedraw)
        m_budget->took(std::chrono::duration_cast<std::chrono::microseconds>(*server - *m_serverAtRedraw));
}

void FramePacer::Budget::took(std::chrono::microseconds cost)
{
    const auto micros = static_cast<double>(cost.count());
    m_cost = m_cost < 0.0 ? micros : 0.75 * m_cost + 0.25 * micros;
}

std::chrono::milliseconds FramePacer::Budget::spacing(
    std::chrono::milliseconds frame, std::chrono::milliseconds limit) const
{
    if (m_cost < 0.0)
        return frame;
    const auto wanted = static_cast<qint64>(std::lround(m_cost / 1000.0 / m_share));
    return std::chrono::milliseconds(std::clamp<qint64>(wanted, frame.count(), std::max(frame, limit).count()));
}

std::chrono::milliseconds FramePacer::primaryScreenFrame()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal hertz = screen && screen->refreshRate() >= 1.0 ? screen->refreshRate() : 60.0;
    return std::chrono::milliseconds(static_cast<int>(std::lround(1000.0 / hertz)));
}
