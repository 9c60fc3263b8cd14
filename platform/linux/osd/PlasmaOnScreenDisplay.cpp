/*
 * Passes a percentage to Plasma's display as a one-way bus message.
 */
#include "PlasmaOnScreenDisplay.h"

#include <QDBusMessage>

PlasmaOnScreenDisplay::PlasmaOnScreenDisplay(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

bool PlasmaOnScreenDisplay::brightnessChanged(int percent) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QStringLiteral("/org/kde/osdService"),
                                                       QStringLiteral("org.kde.osdService"),
                                                       QStringLiteral("brightnessChanged"));
    call << percent;
    call.setAutoStartService(false);
    // True means only that the message was queued, not that Plasma showed it; the caller hides its
    // own display on that alone.
    return m_bus.send(call);
}
