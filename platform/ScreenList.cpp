#include "ScreenList.h"

#include <QGuiApplication>
#include <QScreen>

namespace {
bool isEmptyRect(const QRectF& r)
{
    return !(r.width() > 0.0) || !(r.height() > 0.0);
}
} // namespace

QRectF unionRect(const QRectF& a, const QRectF& b)
{
    if (isEmptyRect(a))
        return isEmptyRect(b) ? QRectF() : b;
    if (isEmptyRect(b))
        return a;
    return a.united(b);
}

std::optional<QRectF> QtScreenList::mainScreenFrame() const
{
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return QRectF(screen->geometry());
    return std::nullopt;
}

QList<QRectF> QtScreenList::screenFrames() const
{
    QList<QRectF> frames;
    for (const QScreen* screen : QGuiApplication::screens())
        frames.append(QRectF(screen->geometry()));
    return frames;
}

void QtScreenList::onScreensChanged(std::function<void()> handler)
{
    m_handler = std::move(handler);
    if (m_context || !qGuiApp)
        return;
    m_context = std::make_unique<QObject>();
    QObject* context = m_context.get();
    // A screen added or removed is announced before the list of screens is up to date on every
    // path (Qt removes a screen after the signal): the handler runs once the event loop is back.
    auto changed = [this] {
        QMetaObject::invokeMethod(
            m_context.get(), [this] { if (m_handler) m_handler(); }, Qt::QueuedConnection);
    };
    QObject::connect(qGuiApp, &QGuiApplication::screenAdded, context, [this, changed](QScreen* screen) {
        follow(screen);
        changed();
    });
    QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, context, changed);
    QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, context, changed);
    for (QScreen* screen : QGuiApplication::screens())
        follow(screen);
}

void QtScreenList::follow(QScreen* screen)
{
    QObject::connect(screen, &QScreen::geometryChanged, m_context.get(), [this] {
        if (m_handler)
            m_handler();
    });
}
