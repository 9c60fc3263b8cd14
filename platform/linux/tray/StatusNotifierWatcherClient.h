#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>

// Follows the session's org.kde.StatusNotifierWatcher for one item: registers the item with
// every watcher that appears (at start, after a login race, after a panel restart) and tells
// whether a tray host is there to show it. The watcher may come and go at any time; nothing is
// decided once. Every call to the bus is asynchronous, so a hung watcher never stalls the
// program. Main thread only.
class StatusNotifierWatcherClient final : public QObject {
    Q_OBJECT

public:
    static constexpr char watcherService[] = "org.kde.StatusNotifierWatcher";
    static constexpr char watcherPath[] = "/StatusNotifierWatcher";
    static constexpr char watcherInterface[] = "org.kde.StatusNotifierWatcher";

    // Where the host state is while the first answers are on their way.
    enum class HostState { Unknown, Absent, Present };

    // `itemService` is what is handed to RegisterStatusNotifierItem: a bus name whose object
    // /StatusNotifierItem is the item. Starts following at once; on a connection that is not
    // connected the host state becomes Absent right away (queued).
    StatusNotifierWatcherClient(QDBusConnection connection, QString itemService, QObject* parent = nullptr);

    // Present: a watcher owns its name and says a host is registered (or cannot say: a watcher
    // normally lives inside a host). Absent: no watcher, or one without a host.
    HostState hostState() const { return m_state; }
    // How many times the item was registered successfully; for tests and diagnostics.
    int registrations() const { return m_registrations; }

signals:
    // The host state changed; never emitted with Unknown.
    void hostStateChanged(StatusNotifierWatcherClient::HostState state);
    // A watcher accepted the item.
    void itemRegistered();

private slots:
    void onHostRegistrationChanged();

private:
    void watcherAppeared(const QString& owner);
    void watcherGone();
    void readHostRegistered();
    void setState(HostState state);

    QDBusConnection m_connection;
    QString m_itemService;
    QDBusServiceWatcher m_serviceWatcher;
    QString m_owner; // the watcher's unique name, empty while there is none
    HostState m_state = HostState::Unknown;
    int m_registrations = 0;
};
