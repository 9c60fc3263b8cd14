/*
 * Tracks who owns the watcher's bus name and keeps the item registered with the current owner.
 * Owner changes and the initial GetNameOwner answer both lead to watcherAppeared or watcherGone;
 * the first sends the registration and asks whether a host is there, and the answer ends in
 * setState. The replies arrive later, so m_owner serves as the token that tells whether an answer
 * still concerns the present watcher.
 */
#include "StatusNotifierWatcherClient.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QTimer>

#include <functional>
#include <utility>

namespace {
const QString service = QString::fromLatin1(StatusNotifierWatcherClient::watcherService);
const QString path = QString::fromLatin1(StatusNotifierWatcherClient::watcherPath);
const QString interface = QString::fromLatin1(StatusNotifierWatcherClient::watcherInterface);

// Runs `done` with the reply once it arrives; the watcher object goes with it.
void onReply(const QDBusPendingCall& call, QObject* context,
             std::function<void(const QDBusMessage&)> done)
{
    // The context is also the parent: when it is destroyed, the pending watcher goes too and
    // `done` is not run. Errors arrive through the same path, so each callback checks the reply
    // type.
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         // Deleted later, not at once, because the object is still emitting its
                         // own signal here.
                         finished->deleteLater();
                         done(finished->reply());
                     });
}
} // namespace

StatusNotifierWatcherClient::StatusNotifierWatcherClient(QDBusConnection connection, QString itemService,
                                                         QObject* parent)
    : QObject(parent)
    , m_connection(std::move(connection))
    , m_itemService(std::move(itemService))
    , m_serviceWatcher(service, m_connection, QDBusServiceWatcher::WatchForOwnerChange)
{
    if (!m_connection.isConnected()) {
        // Queued so that the creator can connect to hostStateChanged after construction and still
        // receive this change.
        QTimer::singleShot(0, this, [this] { setState(HostState::Absent); });
        return;
    }
    // Connected before the owner is asked for, so that a watcher appearing in between is not
    // missed.
    connect(&m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                // A new owner without a gap in between is a new watcher all the same.
                if (newOwner.isEmpty())
                    watcherGone();
                else
                    watcherAppeared(newOwner);
            });
    for (const char* signal : { "StatusNotifierHostRegistered", "StatusNotifierHostUnregistered" })
        m_connection.connect(service, path, interface, QString::fromLatin1(signal), this,
                             SLOT(onHostRegistrationChanged()));

    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    ask << service;
    // Either kind of owner change leaves a trace: watcherAppeared sets m_owner, watcherGone moves
    // the state away from Unknown. An error reply, as when the name has no owner, counts as no
    // watcher.
    onReply(m_connection.asyncCall(ask), this, [this](const QDBusMessage& reply) {
        // An owner change seen meanwhile is newer than this answer.
        if (m_state != HostState::Unknown || !m_owner.isEmpty())
            return;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            watcherAppeared(reply.arguments().constFirst().toString());
        else
            watcherGone();
    });
}

void StatusNotifierWatcherClient::watcherAppeared(const QString& owner)
{
    // Set before the calls below, whose replies are compared with it. The host state keeps its old
    // value until the new watcher has answered, so a direct handover causes no flicker to Absent.
    m_owner = owner;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << m_itemService;
    onReply(m_connection.asyncCall(call), this, [this, owner](const QDBusMessage& reply) {
        // If the name passed from :1.5 to :1.9 meanwhile, the answer to the call made for :1.5 is
        // dropped and not counted.
        if (owner != m_owner)
            return;
        if (reply.type() == QDBusMessage::ReplyMessage) {
            ++m_registrations;
            emit itemRegistered();
        } else {
            // A refusal leaves the host state alone; that follows from readHostRegistered only.
            qWarning("Solvane: the tray's watcher refused the item: %s", qPrintable(reply.errorMessage()));
        }
    });
    readHostRegistered();
}

void StatusNotifierWatcherClient::watcherGone()
{
    // Clearing the owner also invalidates replies still on their way, which could otherwise set
    // Present again.
    m_owner.clear();
    setState(HostState::Absent);
}

void StatusNotifierWatcherClient::onHostRegistrationChanged()
{
    if (!m_owner.isEmpty())
        readHostRegistered();
}

void StatusNotifierWatcherClient::readHostRegistered()
{
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << QStringLiteral("IsStatusNotifierHostRegistered");
    const QString owner = m_owner;
    onReply(m_connection.asyncCall(get), this, [this, owner](const QDBusMessage& reply) {
        if (owner != m_owner)
            return;
        // A watcher that cannot tell lives inside its host, as watchers normally do.
        bool present = true;
        // Properties.Get wraps its value in a variant, hence the two steps to reach the bool.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            present = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
        setState(present ? HostState::Present : HostState::Absent);
    });
}

void StatusNotifierWatcherClient::setState(HostState state)
{
    // The state starts as Unknown, so the first answer is announced even when it is Absent;
    // repeats are silent.
    if (state == m_state)
        return;
    m_state = state;
    emit hostStateChanged(state);
}
