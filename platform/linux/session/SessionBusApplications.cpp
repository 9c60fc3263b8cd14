#include "SessionBusApplications.h"

#include <QDBusConnectionInterface>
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
        if (!name.startsWith(QLatin1Char(':')))
            application.bundleIdentifier = name;
        applications.push_back(application);
    }
    return applications;
}

bool SessionBusApplications::claim(const QString& identifier)
{
    QDBusConnectionInterface* bus = m_connection.isConnected() ? m_connection.interface() : nullptr;
    if (!bus)
        return true;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus->registerService(
        identifier, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    // The bus decides between two claims made at once: one gets the name, the other is told
    // that it is taken.
    return !reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceNotRegistered;
}
