/*
 * Sends notices over the session bus without waiting for the server, and tells whether a tray can
 * be had. notify() hands out a number of its own at once; the server's id comes later, to a
 * handler that files it in the shared State, where withdraw() looks it up. A withdrawal that comes
 * before the answer is noted there and carried out by that handler. Handlers hold the State by
 * shared pointer, so they can still run after the object is gone.
 */
#include "DesktopUserNotices.h"

#include "BuildInfo.h"
#include "X11Support.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
const QString notificationService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationPath = QStringLiteral("/org/freedesktop/Notifications");
const QString statusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
// The server's own default: how long a notice stays is the desktop's choice.
constexpr int serverDefaultTimeout = -1;

// A tray manager owns the X selection named after its screen: for screen 0 that is
// _NET_SYSTEM_TRAY_S0. The owner is asked for on every call and the reply waited for, so nothing
// here goes stale.
bool xembedTrayManagerPresent()
{
    xcb_connection_t* connection = X11Support::applicationConnection();
    if (!connection)
        return false;
    const xcb_atom_t selection = X11Support::internAtom(
        connection, ("_NET_SYSTEM_TRAY_S" + std::to_string(X11Support::defaultScreenNumber())).c_str());
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* reply
        = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    // A failed request gives a null reply, which counts as no tray; free() accepts null too.
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}
void closeNotification(const QDBusConnection& bus, quint32 id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(notificationService, notificationPath, notificationService,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    // Without this the bus could start a notification server only to have it close a notice.
    call.setAutoStartService(false);
    (void)bus.send(call);
}
} // namespace

struct DesktopUserNotices::State {
    bool watcherPresent = false;
    // Raised before use, so the first notice is 1 and withdraw() can take 0 as no notice.
    NoticeId last = 0;
    // The server's id of each notice it has answered for.
    QHash<NoticeId, quint32> serverIds;
    // Withdrawn before the server answered: closed as the answer comes.
    QSet<NoticeId> withdrawnEarly;
};

DesktopUserNotices::DesktopUserNotices(QDBusConnection sessionBus)
    : m_bus(std::move(sessionBus))
    , m_state(std::make_shared<State>())
{
    if (!m_bus.isConnected())
        return;
    m_watcherWatch = std::make_unique<QDBusServiceWatcher>(statusNotifierWatcher, m_bus,
        QDBusServiceWatcher::WatchForOwnerChange);
    // An empty new owner means the name was given up. The State is captured, not the object.
    QObject::connect(m_watcherWatch.get(), &QDBusServiceWatcher::serviceOwnerChanged,
        [state = m_state](const QString&, const QString&, const QString& owner) { state->watcherPresent = !owner.isEmpty(); });
    // Asked once without waiting. The bus keeps the order: an owner change after this answer
    // comes after it, and one before it is in the answer.
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << statusNotifierWatcher;
    auto* answer = new QDBusPendingCallWatcher(m_bus.asyncCall(ask));
    // The watcher has no parent, so its handler must delete it, and later rather than at once, as
    // it is still emitting the signal. An error leaves the flag as it was.
    QObject::connect(answer, &QDBusPendingCallWatcher::finished, [state = m_state, answer] {
        const QDBusPendingReply<bool> reply = *answer;
        if (reply.isValid())
            state->watcherPresent = reply.value();
        answer->deleteLater();
    });
}

DesktopUserNotices::~DesktopUserNotices() = default;

UserNotices::NoticeId DesktopUserNotices::notify(const QString& summary, const QString& body)
{
    writeNoticeLine(summary, body);
    // Counted even when the bus is not connected, so the caller gets a number of its own either
    // way.
    const NoticeId notice = ++m_state->last;
    if (!m_bus.isConnected())
        return notice;
    QDBusMessage call = QDBusMessage::createMethodCall(notificationService, notificationPath, notificationService,
                                                       QStringLiteral("Notify"));
    const QString identity = QString::fromLatin1(MainAppBundleIdentifier);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), identity);
    // The order and types are those of Notify's signature. 0U goes out as an unsigned id and means
    // that no earlier notice is replaced.
    call << QStringLiteral("Solvane") << 0U << identity << summary << body << QStringList() << hints
         << serverDefaultTimeout;
    // Sent without waiting: a missing or slow server must not hold up the program. Not started
    // through the bus either, where none runs. Its answer, the server's id, comes later.
    call.setAutoStartService(false);
    auto* answer = new QDBusPendingCallWatcher(m_bus.asyncCall(call));
    QObject::connect(answer, &QDBusPendingCallWatcher::finished, [bus = m_bus, state = m_state, answer, notice] {
        const QDBusPendingReply<quint32> reply = *answer;
        answer->deleteLater();
        if (!reply.isValid())
            return;
        state->serverIds.insert(notice, reply.value());
        // If notice 3 was withdrawn early and the server answers 17, remove(3) finds it and 17 is
        // closed.
        if (state->withdrawnEarly.remove(notice))
            closeNotification(bus, reply.value());
    });
    return notice;
}

void DesktopUserNotices::withdraw(NoticeId notice)
{
    const auto id = m_state->serverIds.constFind(notice);
    if (id == m_state->serverIds.cend()) {
        // Numbers not handed out yet are ignored: with the last at 4, a 5 is dropped.
        if (notice != 0 && notice <= m_state->last)
            m_state->withdrawnEarly.insert(notice);
        return;
    }
    closeNotification(m_bus, *id);
    // Erased last, because the iterator is read for the close call and is invalid afterwards.
    m_state->serverIds.erase(id);
}

bool DesktopUserNotices::trayHostPresent()
{
    return xembedTrayManagerPresent() || m_state->watcherPresent;
}
