/*
 * Lists the names on the session bus as program entries, and takes a name by calling RequestName
 * directly. Both use the one stored connection and block until the bus replies; the claim alone
 * sets its own time limit. A listing that fails comes back empty, while a claim tells a timeout
 * from a refusal.
 */
#include "SessionBusApplications.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

SessionBusApplications::SessionBusApplications(QDBusConnection connection)
    : m_connection(std::move(connection))
{
}

std::vector<RunningApplication> SessionBusApplications::runningApplications() const
{
    std::vector<RunningApplication> applications;
    QDBusConnectionInterface* bus = m_connection.isConnected() ? m_connection.interface() : nullptr;
    if (!bus)
        return applications;
    const QDBusReply<QStringList> names = bus->registeredServiceNames();
    if (!names.isValid())
        return applications;
    for (const QString& name : names.value()) {
        RunningApplication application;
        // A program that owns org.example.Program also has a unique name such as :1.42, so it adds
        // two entries, and the one for :1.42 gets no identifier.
        if (!name.startsWith(QLatin1Char(':')))
            application.bundleIdentifier = name;
        applications.push_back(application);
    }
    return applications;
}

SessionBusApplications::Claim SessionBusApplications::claim(const QString& identifier, std::chrono::milliseconds bound)
{
    if (!m_connection.isConnected())
        return Claim::made;
    QDBusMessage request = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
    // DBUS_NAME_FLAG_DO_NOT_QUEUE: the bus decides between two claims made at once; one gets the
    // name, the other is told that it exists.
    request << identifier << 4U;
    const QDBusReply<uint> reply = m_connection.call(request, QDBus::Block, static_cast<int>(bound.count()));
    if (!reply.isValid()) {
        const QDBusError::ErrorType error = reply.error().type();
        if (error == QDBusError::NoReply || error == QDBusError::Timeout || error == QDBusError::TimedOut)
            return Claim::noAnswer;
        // A bus that refuses the name to everyone leaves none to claim it.
        return Claim::made;
    }
    constexpr uint exists = 3;
    // Reply 3 means that another connection owns the name. Replies 1 (owner now) and 4 (owner
    // already) both count as made, so claiming twice is harmless; 2 (queued) is ruled out by the
    // flag.
    return reply.value() == exists ? Claim::heldElsewhere : Claim::made;
}
