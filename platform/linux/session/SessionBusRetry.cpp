/*
 * A repeating timer drives two ways to learn who holds the name. On a connected bus a tick claims
 * it; otherwise one tick starts a background probe, a later one collects the result, and a daemon
 * that answered is asked over a temporary connection. The probe's future and the asking flag keep
 * these steps from overlapping. Errors are dropped and left to the next tick, while a definite
 * answer stops the timer and goes to the callback.
 */
#include "SessionBusRetry.h"

#include "SessionBusProbe.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <utility>

namespace {
using namespace std::chrono_literals;

// Each question to the bus is bounded, so that one that stays unanswered leaves room for the next.
constexpr std::chrono::milliseconds questionBound = 1s;
const QString lateBusName = QStringLiteral("solvane-late-session-bus");

QDBusMessage busCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

// RequestName's flag and answers.
constexpr uint doNotQueue = 4;
constexpr uint primaryOwner = 1;
constexpr uint exists = 3;
constexpr uint alreadyOwner = 4;
} // namespace

SessionBusRetry::SessionBusRetry(QByteArray address, QDBusConnection connection, QString name,
                                 std::chrono::milliseconds interval, std::function<void(Found)> found)
    : m_address(std::move(address))
    , m_connection(std::move(connection))
    , m_name(std::move(name))
    , m_found(std::move(found))
{
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &SessionBusRetry::tryAgain);
    m_timer.start();
}

SessionBusRetry::~SessionBusRetry()
{
    // Closes the temporary connection if a question is still out on it. A running probe then
    // delays destruction, as the future from std::async waits for its thread, for about the
    // one-second bound.
    QDBusConnection::disconnectFromBus(lateBusName);
}

void SessionBusRetry::tryAgain()
{
    if (m_told)
        return;
    if (m_connection.isConnected()) {
        if (!m_asking)
            claimOnConnection();
        return;
    }
    if (m_probe.valid()) {
        // A zero wait only looks, so the main thread does not block; a probe that finishes between
        // ticks is picked up at the next one.
        if (m_probe.wait_for(0s) != std::future_status::ready)
            return;
        // get() also empties the future, which lets a later tick start a new probe.
        if (m_probe.get())
            askLateBus();
        return;
    }
    if (m_asking)
        return;
    // The address is copied so that the thread never touches this object. The explicit async
    // policy matters: a deferred task would never report ready above.
    m_probe = std::async(std::launch::async, [address = m_address] {
        return SessionBusProbe::ask(address, questionBound) == SessionBusProbe::Answer::answered;
    });
}

void SessionBusRetry::claimOnConnection()
{
    QDBusMessage request = busCall(QStringLiteral("RequestName"));
    request << m_name << doNotQueue;
    m_asking = true;
    auto* watcher = new QDBusPendingCallWatcher(
        m_connection.asyncCall(request, static_cast<int>(questionBound.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // Cleared before the error check; left set after an error, it would keep the timer from
        // asking again.
        m_asking = false;
        const QDBusPendingReply<uint> reply = *call;
        if (reply.isError())
            return;
        if (reply.value() == primaryOwner || reply.value() == alreadyOwner)
            tell(Found::ours);
        else if (reply.value() == exists)
            tell(Found::anotherCopy);
    });
}

void SessionBusRetry::askLateBus()
{
    // The daemon has just answered: QtDBus's own welcome comes at once.
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(m_address), lateBusName);
    if (!bus.isConnected()) {
        // QtDBus keeps connections by name, and asking for a known name returns the existing one.
        // Removing the failed one lets the next try connect afresh.
        QDBusConnection::disconnectFromBus(lateBusName);
        return;
    }
    // This only asks and does not claim: a name taken on this temporary connection would be lost
    // when it closes.
    QDBusMessage question = busCall(QStringLiteral("NameHasOwner"));
    question << m_name;
    m_asking = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(question, static_cast<int>(questionBound.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        m_asking = false;
        const QDBusPendingReply<bool> reply = *call;
        QDBusConnection::disconnectFromBus(lateBusName);
        if (reply.isError())
            return;
        tell(reply.value() ? Found::anotherCopy : Found::startAgain);
    });
}

void SessionBusRetry::tell(Found found)
{
    // Settled before the callback, so that no further tick asks again if the callback runs an
    // event loop.
    m_told = true;
    m_timer.stop();
    m_found(found);
}
