#include "FramePacer.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

FramePacer::FramePacer(std::function<bool()> draw, std::function<std::chrono::milliseconds()> frameInterval)
    : m_draw(std::move(draw))
    , m_frameInterval(std::move(frameInterval))
{
    m_nextFrame.setSingleShot(true);
    m_nextFrame.setTimerType(Qt::PreciseTimer);
    connect(&m_nextFrame, &QTimer::timeout, this, &FramePacer::drawNow);
}

void FramePacer::request()
{
    if (m_nextFrame.isActive())
        return;
    if (m_sinceRedraw.isValid()) {
        const qint64 left = m_frameInterval().count() - m_sinceRedraw.elapsed();
        if (left > 0) {
            m_nextFrame.start(static_cast<int>(left));
            return;
        }
    }
    drawNow();
}

void FramePacer::drawNow()
{
    m_nextFrame.stop();
    if (m_draw())
        m_sinceRedraw.start();
}

void FramePacer::cancel()
{
    m_nextFrame.stop();
    m_sinceRedraw.invalidate();
}

std::chrono::milliseconds FramePacer::primaryScreenFrame()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal hertz = screen && screen->refreshRate() >= 1.0 ? screen->refreshRate() : 60.0;
    return std::chrono::milliseconds(static_cast<int>(std::lround(1000.0 / hertz)));
}
