#pragma once

// A StatusNotifier host of our own on the test desktop's session bus: it owns
// org.kde.StatusNotifierWatcher on a connection of its own (so that it can go away and come
// back as a panel does when it restarts), says whether a host is registered, records the items
// that register, and drives an item and its com.canonical.dbusmenu the way panels do.
// Main thread only; every call that waits processes Qt events meanwhile.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <vector>

// The watcher object exported at /StatusNotifierWatcher. Its introspection, generated from the
// properties below, declares IsStatusNotifierHostRegistered, which Qt's own tray checks for.
class FixtureWatcherObject final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    struct Registration {
        QString service; // as given to RegisterStatusNotifierItem
        QString sender;  // the caller's unique name
    };

    QStringList registeredItems() const;
    bool hostRegistered() const { return m_hostRegistered; }
    int protocolVersion() const { return 0; }
    void setHostRegistered(bool registered);

    std::vector<Registration> registrations;

public slots:
    Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message);
    Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString& service);

signals:
    Q_SCRIPTABLE void StatusNotifierItemRegistered(const QString& service);
    Q_SCRIPTABLE void StatusNotifierItemUnregistered(const QString& service);
    Q_SCRIPTABLE void StatusNotifierHostRegistered();
    Q_SCRIPTABLE void StatusNotifierHostUnregistered();

private:
    bool m_hostRegistered = false;
};

// A node of a dbusmenu layout as read back from GetLayout.
struct MenuNode {
    int id = 0;
    QVariantMap properties;
    std::vector<MenuNode> children;
};

class StatusNotifierHostFixture {
public:
    StatusNotifierHostFixture();
    ~StatusNotifierHostFixture();

    // Takes the watcher name on a new connection; false when the name could not be had.
    bool startWatcher(bool hostRegistered);
    // Drops the connection, as a panel that exits: the name loses its owner.
    void stopWatcher();
    // Changes IsStatusNotifierHostRegistered and announces it.
    void setHostRegistered(bool registered);
    bool watcherRunning() const { return m_watcher != nullptr; }

    // The registrations the current watcher received, oldest first.
    std::vector<FixtureWatcherObject::Registration> registrations() const;
    // Waits until the current watcher has at least `count` registrations.
    bool waitForRegistrations(size_t count, int timeoutMs);

    // The registered item's bus name and object path, from the last registration: a service
    // name means its /StatusNotifierItem, a path means that path at the sender.
    QString itemService() const;
    QString itemPath() const;

    // All properties of the item (org.freedesktop.DBus.Properties.GetAll), demarshalled as
    // QtDBus gives them; empty on error.
    QVariantMap itemProperties() const;
    // Calls a method of org.kde.StatusNotifierItem on the item and waits for the reply.
    QDBusMessage callItem(const QString& method, const QVariantList& arguments) const;

    // The item's Menu object: GetLayout(0, -1, []) read into nodes; id -1 on error.
    MenuNode menuLayout() const;
    // Sends a dbusmenu Event to the item's menu and waits for the reply (an error reply when
    // the program ended before answering).
    QDBusMessage menuEvent(int id, const QString& eventId) const;

private:
    QDBusConnection m_host; // the driving side: the test's session bus connection
    std::unique_ptr<FixtureWatcherObject> m_watcher;
    QString m_watcherConnection;
    int m_generation = 0;
};
