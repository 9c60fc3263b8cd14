/*
 * Follows one GNOME Shell extension over D-Bus and asks the Shell to enable it on request. The
 * state has two sources, the reply to GetExtensionInfo and the ExtensionStateChanged signal;
 * stateOf reads both, and setState alone writes m_state and announces it. A new owner of the
 * Shell's bus name starts a new generation and a new question. turnOn leaves the state alone: it
 * changes once the Shell reports it.
 */
#include "GnomeShellFrontEnd.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString shellService = QStringLiteral("org.gnome.Shell");
const QString shellPath = QStringLiteral("/org/gnome/Shell");
const QString extensionsInterface = QStringLiteral("org.gnome.Shell.Extensions");
// The Shell's extension states (js/misc/extensionUtils.js): ENABLED, and everything else.
constexpr int enabledState = 1;
// Bounds every question to the Shell: an answer that does not come is no answer.
constexpr int callTimeout = 5000;

DesktopFrontEnd::State stateOf(const QVariantMap& info)
{
    // Info of an extension the Shell does not know is an empty dictionary.
    if (info.isEmpty() || !info.contains(QStringLiteral("state")))
        return DesktopFrontEnd::State::Absent;
    // The number is compared as a double, which QVariant also makes from an integer: 1 gives On, 2
    // gives Off.
    return info.value(QStringLiteral("state")).toDouble() == enabledState ? DesktopFrontEnd::State::On
                                                                         : DesktopFrontEnd::State::Off;
}
} // namespace

GnomeShellFrontEnd::GnomeShellFrontEnd(QDBusConnection bus, QString uuid)
    : m_bus(std::move(bus))
    , m_uuid(std::move(uuid))
{
    if (!m_bus.isConnected())
        return;
    m_watcher.setConnection(m_bus);
    m_watcher.addWatchedService(shellService);
    m_watcher.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
    connect(&m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                // Raised before askShell captures it: a reply asked for in generation 3 finds 4
                // here and is dropped, so it cannot overwrite what the new owner says.
                ++m_generation;
                if (owner.isEmpty())
                    setState(State::Absent);
                else
                    askShell();
            });
    // Subscribed before the question goes out, so that a change announced while the answer is
    // under way is not missed.
    m_bus.connect(shellService, shellPath, extensionsInterface, QStringLiteral("ExtensionStateChanged"), this,
                  SLOT(extensionStateChanged(QString, QVariantMap)));
    askShell();
}

void GnomeShellFrontEnd::askShell()
{
    QDBusMessage call = QDBusMessage::createMethodCall(shellService, shellPath, extensionsInterface,
                                                       QStringLiteral("GetExtensionInfo"));
    call << m_uuid;
    // Asking must not make the bus start a Shell; with none running the call fails and the state
    // is Absent.
    call.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, callTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, generation = m_generation] {
                watcher->deleteLater();
                const QDBusPendingReply<QVariantMap> reply = *watcher;
                // No Shell, or one without the interface: no front end.
                if (generation == m_generation)
                    setState(reply.isError() ? State::Absent : stateOf(reply.value()));
            });
}

void GnomeShellFrontEnd::extensionStateChanged(const QString& uuid, const QVariantMap& info)
{
    // The signal reports other extensions as well.
    if (uuid == m_uuid)
        setState(stateOf(info));
}

void GnomeShellFrontEnd::turnOn()
{
    // On needs no call, and Absent leaves nothing to enable.
    if (!m_bus.isConnected() || m_state != State::Off)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(shellService, shellPath, extensionsInterface,
                                                       QStringLiteral("EnableExtension"));
    call << m_uuid;
    call.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, callTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<bool> reply = *watcher;
        if (reply.isError())
            qWarning("Solvane: GNOME Shell did not turn the extension on: %s", qPrintable(reply.error().message()));
    });
}

void GnomeShellFrontEnd::setState(State state)
{
    if (state == m_state)
        return;
    // Stored before the signal, because FrontEndHotKeyRegistry reads state() in its handler.
    m_state = state;
    emit stateChanged();
}
