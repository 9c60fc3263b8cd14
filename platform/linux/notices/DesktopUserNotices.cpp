#include "DesktopUserNotices.h"

#include "BuildInfo.h"
#include "X11Support.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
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
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}
} // namespace

DesktopUserNotices::DesktopUserNotices(QDBusConnection sessionBus)
    : m_bus(std::move(sessionBus))
{
}

void DesktopUserNotices::notify(const QString& summary, const QString& body)
{
    writeNoticeLine(summary, body);
    if (!m_bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(notificationService, notificationPath, notificationService,
                                                       QStringLiteral("Notify"));
    const QString identity = QString::fromLatin1(MainAppBundleIdentifier);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), identity);
    call << QStringLiteral("Solvane") << 0U << identity << summary << body << QStringList() << hints
         << serverDefaultTimeout;
    // Sent without waiting: a missing or slow server must not hold up the program. Not started
    // through the bus either, where none runs.
    call.setAutoStartService(false);
    (void)m_bus.send(call);
}

bool DesktopUserNotices::trayHostPresent()
{
    if (xembedTrayManagerPresent())
        return true;
    if (!m_bus.isConnected() || !m_bus.interface())
        return false;
    return m_bus.interface()->isServiceRegistered(statusNotifierWatcher).value();
}
