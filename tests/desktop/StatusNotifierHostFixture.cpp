/*
 * Plays the desktop's side of the StatusNotifier protocol on the session bus, so a test can watch
 * a tray icon register and then use it. startWatcher() exports a FixtureWatcherObject under the
 * watcher's well-known name on a connection of its own, and the object records each registration.
 * Calls to the item go out on the shared session connection instead, to the address that
 * itemService() and itemPath() derive from the newest registration. The menu calls first read the
 * item's properties to learn the menu's path, so a test waits with waitForRegistrations() before
 * any of them.
 */
#include "StatusNotifierHostFixture.h"

#include "DesktopSupport.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace {
const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");

// Reads one menu entry and, through recursion, all below it. Extraction moves the argument's read
// position on, so the fields must be taken in wire order: id, properties, children.
MenuNode readNode(const QDBusArgument& argument)
{
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        // Each child arrives wrapped in a variant, as a D-Bus signature cannot describe a
        // structure that contains itself.
        QDBusVariant child;
        argument >> child;
        node.children.push_back(readNode(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}
} // namespace

QStringList FixtureWatcherObject::registeredItems() const
{
    QStringList items;
    // For an item that registered with a path this gives its full address: sender ":1.7" and
    // "/Item" become ":1.7/Item".
    for (const Registration& r : registrations)
        items.append(r.sender + r.service);
    return items;
}

void FixtureWatcherObject::setHostRegistered(bool registered)
{
    // The signals announce changes, so setting the same state again emits nothing.
    if (registered == m_hostRegistered)
        return;
    m_hostRegistered = registered;
    if (registered)
        emit StatusNotifierHostRegistered();
    else
        emit StatusNotifierHostUnregistered();
}

// QtDBus fills in `message` itself; a caller passes the service alone. The message supplies the
// sender's unique bus name, needed later when `service` is merely a path. Registering twice adds
// two entries.
void FixtureWatcherObject::RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
{
    registrations.push_back({ service, message.service() });
    emit StatusNotifierItemRegistered(service);
}

void FixtureWatcherObject::RegisterStatusNotifierHost(const QString&)
{
    setHostRegistered(true);
}

StatusNotifierHostFixture::StatusNotifierHostFixture()
    : m_host(QDBusConnection::sessionBus())
{
}

StatusNotifierHostFixture::~StatusNotifierHostFixture()
{
    stopWatcher();
}

bool StatusNotifierHostFixture::startWatcher(bool hostRegistered)
{
    stopWatcher();
    // connectToBus hands back the existing connection when a name is in use, so each start counts
    // up to a new name.
    m_watcherConnection = QStringLiteral("fixture-watcher-%1").arg(++m_generation);
    QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_watcherConnection);
    m_watcher = std::make_unique<FixtureWatcherObject>();
    // Set before the object is exported, so the first client to read the property finds the wanted
    // state.
    m_watcher->setHostRegistered(hostRegistered);
    // The object is registered before the name, so a client that reacts to the name's appearance
    // finds the object already there.
    if (!connection.registerObject(watcherPath, m_watcher.get(),
                                   QDBusConnection::ExportScriptableContents | QDBusConnection::ExportAllProperties)
        || !connection.registerService(watcherName)) {
        stopWatcher();
        return false;
    }
    return true;
}

void StatusNotifierHostFixture::stopWatcher()
{
    if (!m_watcher)
        return;
    // Qt refers to the connection by this name until it is dropped here. The registrations go with
    // the object in the next step.
    QDBusConnection::disconnectFromBus(m_watcherConnection);
    m_watcher.reset();
}

void StatusNotifierHostFixture::setHostRegistered(bool registered)
{
    if (m_watcher)
        m_watcher->setHostRegistered(registered);
}

std::vector<FixtureWatcherObject::Registration> StatusNotifierHostFixture::registrations() const
{
    return m_watcher ? m_watcher->registrations : std::vector<FixtureWatcherObject::Registration> {};
}

bool StatusNotifierHostFixture::waitForRegistrations(size_t count, int timeoutMs)
{
    // Counts all registrations since the watcher started, not those since this call; after a first
    // item, waiting for another takes a count of 2.
    return DesktopSupport::waitFor([&] { return registrations().size() >= count; },
                                   std::chrono::milliseconds(timeoutMs));
}

QString StatusNotifierHostFixture::itemService() const
{
    const auto all = registrations();
    if (all.empty())
        return {};
    const auto& last = all.back();
    // Items register with either a bus name or an object path. "/Item" from ":1.7" is reached at
    // service ":1.7"; "org.example.Item" is its own address, and itemPath() then supplies the
    // standard path.
    return last.service.startsWith(QLatin1Char('/')) ? last.sender : last.service;
}

QString StatusNotifierHostFixture::itemPath() const
{
    const auto all = registrations();
    if (all.empty())
        return {};
    const auto& last = all.back();
    return last.service.startsWith(QLatin1Char('/')) ? last.service : QStringLiteral("/StatusNotifierItem");
}

QVariantMap StatusNotifierHostFixture::itemProperties() const
{
    QDBusMessage call = QDBusMessage::createMethodCall(itemService(), itemPath(),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    call << itemInterface;
    const QDBusMessage reply = m_host.call(call);
    // An error reply, such as one after the item has left the bus, gives an empty map.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qdbus_cast<QVariantMap>(reply.arguments().constFirst());
}

QDBusMessage StatusNotifierHostFixture::callItem(const QString& method, const QVariantList& arguments) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(itemService(), itemPath(), itemInterface, method);
    call.setArguments(arguments);
    // The reply is returned as it came, so the test can examine an error itself.
    return m_host.call(call);
}

MenuNode StatusNotifierHostFixture::menuLayout() const
{
    const QString menuPath = itemProperties().value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    QDBusMessage call = QDBusMessage::createMethodCall(itemService(), menuPath, menuInterface, QStringLiteral("GetLayout"));
    // Asks for the whole tree: from the root entry 0, without a depth limit (-1), and with all
    // properties, which the empty list stands for.
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = m_host.call(call);
    // A good reply holds the layout's revision and then the root entry, which is why the second
    // argument is read below.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        MenuNode failed;
        // The root's id is 0, so -1 tells a failed call from an empty menu.
        failed.id = -1;
        return failed;
    }
    return readNode(reply.arguments().at(1).value<QDBusArgument>());
}

QDBusMessage StatusNotifierHostFixture::menuEvent(int id, const QString& eventId) const
{
    const QString menuPath = itemProperties().value(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    QDBusMessage call = QDBusMessage::createMethodCall(itemService(), menuPath, menuInterface, QStringLiteral("Event"));
    // The types have to match the method's signature: the event's data must travel as a variant,
    // hence QDBusVariant, and the timestamp as an unsigned number, hence 0u.
    call << id << eventId << QVariant::fromValue(QDBusVariant(QString())) << 0u;
    return m_host.call(call);
}
