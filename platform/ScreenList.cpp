/*
 * Answers which screens exist, where they lie and which one shows a given monitor, using Qt's live
 * screen list. Matching goes from a DRM connector name to a screen name, with an EDID lookup as
 * the second attempt. Change signals from Qt all end in one stored handler, through a context
 * object that is created once and owns the connections.
 */
#include "ScreenList.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace {
bool isEmptyRect(const QRectF& r)
{
    // Negated comparisons make a NaN width or height count as empty too, which `<= 0.0` would let
    // through.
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

QString ScreenList::screenShowing(const std::string& connector, const std::vector<std::uint8_t>& edid) const
{
    (void)edid;
    return connectorScreenName(connector);
}

QString connectorScreenName(const std::string& connector)
{
    const QString name = QString::fromStdString(connector);
    // The first dash ends the card part, so later ones survive: in "card0-DP-3" it is at 5 and
    // mid(6) gives "DP-3". Without a dash the result is a null string.
    const qsizetype dash = name.indexOf(QLatin1Char('-'));
    return name.startsWith(QLatin1String("card")) && dash > 0 ? name.mid(dash + 1) : QString();
}

QtScreenList::QtScreenList(std::function<QString(const std::vector<std::uint8_t>&)> screenWithEdid)
    : m_screenWithEdid(std::move(screenWithEdid))
{
}

QString QtScreenList::screenShowing(const std::string& connector, const std::vector<std::uint8_t>& edid) const
{
    QString named = connectorScreenName(connector);
    const QList<QScreen*> screens = QGuiApplication::screens();
    const auto exists = [&](const QString& name) {
        return !name.isEmpty()
            && std::any_of(screens.begin(), screens.end(), [&](const QScreen* screen) { return screen->name() == name; });
    };
    if (exists(named))
        return named;
    if (m_screenWithEdid) {
        // The lookup's answer counts only if a screen of that name is attached now.
        QString shown = m_screenWithEdid(edid);
        if (exists(shown))
            return shown;
    }
    return named;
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
    // A later call only swaps the handler, since connecting again would run it several times per
    // change. Without an application object the handler is just stored, and a later call can still
    // connect.
    if (m_context || !qGuiApp)
        return;
    m_context = std::make_unique<QObject>();
    QObject* context = m_context.get();
    // A screen added or removed is announced before the list of screens is up to date on every
    // path (Qt removes a screen after the signal): the handler runs once the event loop is back.
    auto changed = [this] {
        // The handler is looked up when the queued call runs, so a replacement made meanwhile is
        // the one called.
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
    // Called directly, not queued: a geometry change leaves the set of screens as it is.
    QObject::connect(screen, &QScreen::geometryChanged, m_context.get(), [this] {
        if (m_handler)
            m_handler();
    });
}
