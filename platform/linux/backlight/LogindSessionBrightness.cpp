#include "LogindSessionBrightness.h"

#include <QDBusMessage>
#include <QVariant>

LogindSessionBrightness::LogindSessionBrightness(const QDBusConnection& bus, std::chrono::milliseconds timeout)
    : m_bus(bus)
    , m_timeoutMs(static_cast<int>(timeout.count()))
{
}

bool LogindSessionBrightness::setBrightness(const QString& subsystem, const QString& name, std::uint32_t value)
{
    if (!m_bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1/session/auto"),
                                                       QStringLiteral("org.freedesktop.login1.Session"),
                                                       QStringLiteral("SetBrightness"));
    call << subsystem << name << QVariant::fromValue(static_cast<quint32>(value));
    // Block, not BlockWithGui: the caller's event loop must not run (and re-enter the controller)
    // while the answer is awaited.
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, m_timeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}
