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
