/*
 * Sends each level either to Plasma or to the program's own display, by a flag that bus signals
 * keep current. The own display also steps in when the message to Plasma cannot be sent. hideNow()
 * and isShown() concern the own display only, so a level that Plasma shows is not reported as
 * shown.
 */
#include "DesktopOnScreenDisplay.h"

#include "WaylandOnScreenDisplay.h"
#include "X11OnScreenDisplay.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

std::unique_ptr<DesktopOnScreenDisplay> DesktopOnScreenDisplay::make(const QDBusConnection& bus, const QIcon& sun)
{
    std::unique_ptr<OnScreenDisplay> own = WaylandOnScreenDisplay::create(sun);
    if (!own)
        own = std::make_unique<X11OnScreenDisplay>(sun);
    return std::make_unique<DesktopOnScreenDisplay>(bus, std::move(own));
}

DesktopOnScreenDisplay::DesktopOnScreenDisplay(const QDBusConnection& bus, std::unique_ptr<OnScreenDisplay> own)
    : m_bus(bus)
    , m_plasma(bus)
    , m_own(std::move(own))
    , m_watcher(QString::fromLatin1(PlasmaOnScreenDisplay::service), bus, QDBusServiceWatcher::WatchForOwnerChange)
{
    // Connected before the question below is sent, so that no owner change falls between the two.
    connect(&m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { m_plasmaPresent = !newOwner.isEmpty(); });
    if (!m_bus.isConnected())
        return;
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << QString::fromLatin1(PlasmaOnScreenDisplay::service);
    // Being a child of this object, the pending call dies with it, and its handler cannot run on a
    // destroyed display.
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<bool> reply = *call;
        // The bus sends an owner change after this answer when it comes later: the answer is
        // never older than the last change seen.
        if (reply.isValid())
            m_plasmaPresent = reply.value();
        call->deleteLater();
    });
}

void DesktopOnScreenDisplay::showLevel(float level, int percent)
{
    // The flag is tested first, so nothing is sent while plasmashell is away. After a successful
    // send the own display is hidden, or a level it showed earlier would stay beside Plasma's.
    if (m_plasmaPresent && m_plasma.brightnessChanged(percent)) {
        m_own->hideNow();
        return;
    }
    m_own->showLevel(level, percent);
}

void DesktopOnScreenDisplay::hideNow()
{
    m_own->hideNow();
}

bool DesktopOnScreenDisplay::isShown() const
{
    return m_own->isShown();
}
