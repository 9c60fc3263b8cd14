/*
 * Passes one brightness value to the session manager over D-Bus and reports whether it was
 * accepted. A call normally blocks for the reply; after a timeout, m_silentWrite decides whether
 * the next call fails, goes out without waiting, or blocks again.
 */
#include "LogindSessionBrightness.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QVariant>

namespace {
// Any other error, such as a refusal, is still an answer and does not mark logind as silent.
bool noAnswer(const QDBusError& error)
{
    return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout
        || error.type() == QDBusError::TimedOut;
}
} // namespace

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
    {
        // Held only around the bookkeeping; the blocking call below runs unlocked.
        const std::lock_guard lock(m_mutex);
        if (m_silentWrite) {
            // Still in flight: this call's value is dropped, not queued.
            if (!m_silentWrite->isFinished())
                return false;
            const bool stillSilent = m_silentWrite->isError() && noAnswer(m_silentWrite->error());
            m_silentWrite.reset();
            if (stillSilent) {
                m_silentWrite = m_bus.asyncCall(call, m_timeoutMs);
                return false;
            }
        }
    }
    // Block, not BlockWithGui: the caller's event loop must not run (and re-enter the controller)
    // while the answer is awaited.
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, m_timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage && noAnswer(QDBusError(reply))) {
        // Storing the completed call makes the next write find it finished with a no-answer error,
        // so that write is sent without waiting.
        const std::lock_guard lock(m_mutex);
        // Answered by the next write that goes out.
        m_silentWrite = QDBusPendingCall::fromCompletedCall(reply);
    }
    return reply.type() == QDBusMessage::ReplyMessage;
}
