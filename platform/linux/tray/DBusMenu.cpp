/*
 * Serves a flat list of QActions as a menu over D-Bus. setActions numbers the entries and
 * announces a new layout; the host then reads it through GetLayout and the property calls, which
 * share propertiesOf, and sends clicks through Event or EventGroup to handleEvent. An id is the
 * entry's place in m_actions plus one, so a destroyed action leaves an empty slot and the other
 * ids stay valid until the next setActions. A click is only noted while the call is being
 * answered; its action runs later from the event loop. The stream operators at the top fix the
 * wire format of the structs.
 */
#include "DBusMenu.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QTimer>
#include <QWidgetAction>

namespace {

// How long a clicked entry's action waits for the bus's round trip.
constexpr int pingBoundMs = 1000;
const QString labelProperty = QStringLiteral("label");
const QString enabledProperty = QStringLiteral("enabled");
const QString visibleProperty = QStringLiteral("visible");
const QString childrenDisplayProperty = QStringLiteral("children-display");

void registerTypes()
{
    // The static runs the registration once, however many menus are made. The order matters: a
    // list's D-Bus signature is worked out from its element type, which has to be known by then.
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<DBusMenuItemPropertiesList>();
        qDBusRegisterMetaType<DBusMenuItemPropertyNames>();
        qDBusRegisterMetaType<DBusMenuItemPropertyNamesList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        // Slots and signals name the lists by their alias, which the D-Bus export looks up.
        qRegisterMetaType<DBusMenuItemPropertiesList>("DBusMenuItemPropertiesList");
        qRegisterMetaType<DBusMenuItemPropertyNamesList>("DBusMenuItemPropertyNamesList");
        qRegisterMetaType<DBusMenuEventList>("DBusMenuEventList");
        return true;
    }();
    (void)registered;
}

// Only the names asked for; an empty list asks for all.
QVariantMap filtered(const QVariantMap& all, const QStringList& names)
{
    if (names.isEmpty())
        return all;
    QVariantMap out;
    for (const QString& name : names) {
        // A name the entry does not have is left out rather than sent empty: asking an entry for
        // "label" and "children-display" brings back only "label".
        const auto it = all.constFind(name);
        if (it != all.constEnd())
            out.insert(name, *it);
    }
    return out;
}
} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    // The element type is named so that an entry without children still sends a typed, empty
    // array. Children travel inside variants because a D-Bus signature cannot contain itself.
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    // The item may be a reused one, so earlier children are dropped before the new ones are
    // appended.
    item.children.clear();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        // The variant holds a child that is still in wire form; the cast runs this operator again
        // for it, one level deeper.
        item.children.append(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item)
{
    argument.beginStructure();
    // The order of the fields is the wire signature, so the reading operator below has to follow
    // the same order.
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemPropertyNames& item)
{
    argument.beginStructure();
    argument << item.id << item.names;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemPropertyNames& item)
{
    argument.beginStructure();
    argument >> item.id >> item.names;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event)
{
    argument.beginStructure();
    // Sent as (isvu); adding or moving a field here changes the signature that hosts match
    // against.
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event)
{
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

DBusMenu::DBusMenu(QObject* parent)
    : QObject(parent)
{
    registerTypes();
}

bool DBusMenu::exportOn(QDBusConnection& connection)
{
    // Kept for the round trip that handleEvent makes before an action runs.
    m_connection = connection;
    // Only members marked Q_SCRIPTABLE are exported, together with the properties; setActions
    // stays out of the bus's reach.
    return connection.registerObject(QString::fromLatin1(objectPath), this,
                                     QDBusConnection::ExportScriptableContents
                                         | QDBusConnection::ExportAllProperties);
}

QString DBusMenu::labelOf(const QString& text)
{
    QString label;
    label.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('_')) {
            label += QLatin1String("__");
        } else if (c == QLatin1Char('&')) {
            // The pair is consumed as one, with the bound checked first for an '&' at the very
            // end. "A && B_c &Now" becomes "A & B__c _Now".
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                label += QLatin1Char('&');
                ++i;
            } else {
                label += QLatin1Char('_');
            }
        } else {
            label += c;
        }
    }
    return label;
}

void DBusMenu::setActions(const QList<QAction*>& actions)
{
    // Has to come before the list is cleared. An action that stays in the menu would otherwise
    // keep its old connection as well, and announce its changes under its former id too. Destroyed
    // actions are null here and need no disconnecting.
    for (const QPointer<QAction>& old : std::as_const(m_actions))
        if (old)
            disconnect(old, nullptr, this, nullptr);
    m_actions.clear();
    for (QAction* action : actions) {
        if (!action || action->isSeparator() || qobject_cast<QWidgetAction*>(action))
            continue;
        m_actions.append(action);
        // Taken after the append, so skipped actions use up no id: with A, a separator and B, B
        // gets id 2.
        const int id = static_cast<int>(m_actions.size());
        connect(action, &QAction::changed, this, [this, id] {
            emit ItemsPropertiesUpdated({ DBusMenuItemProperties { id, propertiesOf(id, {}) } }, {});
        });
        // The QPointer is already null when destroyed is emitted, so a host that reads the layout
        // again no longer finds the entry. The slot itself stays, which keeps the ids captured
        // above right.
        connect(action, &QObject::destroyed, this, [this] {
            ++m_revision;
            emit LayoutUpdated(m_revision, 0);
        });
    }
    // The revision starts at 1, so the first list is announced as 2. Parent 0 tells the host to
    // read again from the root.
    ++m_revision;
    emit LayoutUpdated(m_revision, 0);
}

QAction* DBusMenu::actionOf(int id) const
{
    // The root, negative ids and ids past the end give null, as does the slot of a destroyed
    // action, so callers have one test for an entry that is not there.
    if (id < 1 || id > m_actions.size())
        return nullptr;
    return m_actions[id - 1];
}

QVariantMap DBusMenu::propertiesOf(int id, const QStringList& names) const
{
    QVariantMap all;
    // The root's only property says that it has a submenu. An unknown id falls through both
    // branches and yields an empty map.
    if (id == 0) {
        all.insert(childrenDisplayProperty, QStringLiteral("submenu"));
    } else if (const QAction* action = actionOf(id)) {
        all.insert(labelProperty, labelOf(action->text()));
        // Defaults (enabled, visible) may be left out; sent anyway, so hosts need not know them.
        all.insert(enabledProperty, action->isEnabled());
        all.insert(visibleProperty, action->isVisible());
    }
    return filtered(all, names);
}

uint DBusMenu::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                         DBusMenuLayoutItem& layout)
{
    // The layout goes out as the call's second result, after the revision. An unknown parent is
    // answered with its id alone, without properties or children.
    layout = DBusMenuLayoutItem {};
    layout.id = parentId;
    layout.properties = propertiesOf(parentId, propertyNames);
    // Entries have no children; only the root lists them, unless the depth is 0.
    if (parentId == 0 && recursionDepth != 0) {
        for (int id = 1; id <= m_actions.size(); ++id) {
            // Empty slots are passed over without renumbering: if the second of three actions is
            // destroyed, ids 1 and 3 are listed.
            if (!actionOf(id))
                continue;
            layout.children.append(DBusMenuLayoutItem { id, propertiesOf(id, propertyNames), {} });
        }
    }
    return m_revision;
}

DBusMenuItemPropertiesList DBusMenu::GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames)
{
    DBusMenuItemPropertiesList out;
    // Unknown ids are dropped without an error, so the answer can be shorter than the question.
    for (const int id : ids)
        if (id == 0 || actionOf(id))
            out.append(DBusMenuItemProperties { id, propertiesOf(id, propertyNames) });
    return out;
}

QDBusVariant DBusMenu::GetProperty(int id, const QString& name)
{
    return QDBusVariant(propertiesOf(id, { name }).value(name));
}

bool DBusMenu::handleEvent(int id, const QString& eventId)
{
    QAction* action = actionOf(id);
    // False means an unknown id and nothing else. The root, and events other than "clicked", are
    // accepted without effect.
    if (!action && id != 0)
        return false;
    if (action && eventId == QLatin1String("clicked")) {
        // The action can be destroyed between the click and its turn, so it is held by a pointer
        // that then becomes null.
        QPointer<QAction> target = action;
        // The zero timer lets the D-Bus call return first, so that its reply is queued ahead of
        // the ping sent below.
        QTimer::singleShot(0, this, [this, target] {
            const auto trigger = [target] {
                // Tested when the action is about to run, since it may have been disabled after
                // the click.
                if (target && target->isEnabled())
                    target->trigger();
            };
            // This is the case until exportOn has stored a connection; there is no reply to wait
            // for, so the action runs at once.
            if (!m_connection.isConnected()) {
                trigger();
                return;
            }
            // Quit ends the process without waiting for the bus: a round trip to the bus first
            // makes sure the reply to the click, queued before it, has been written. The event
            // loop runs meanwhile, and a bus that does not answer holds the action a second at most.
            const QDBusPendingCall ping = m_connection.asyncCall(
                QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                               QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
                pingBoundMs);
            auto* watcher = new QDBusPendingCallWatcher(ping, this);
            // finished also comes when the ping fails or times out, so the action runs in those
            // cases too. Being a child of the menu, the watcher goes with it, and a click still
            // waiting is then dropped.
            connect(watcher, &QDBusPendingCallWatcher::finished, this, [trigger](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                trigger();
            });
        });
    }
    return true;
}

void DBusMenu::Event(int id, const QString& eventId, const QDBusVariant&, uint)
{
    (void)handleEvent(id, eventId);
}

QList<int> DBusMenu::EventGroup(const DBusMenuEventList& events)
{
    QList<int> idErrors;
    // An unknown id does not stop the rest: with three live entries, clicks on 2 and 9 trigger
    // entry 2 and return 9.
    for (const DBusMenuEvent& event : events)
        if (!handleEvent(event.id, event.eventId))
            idErrors.append(event.id);
    return idErrors;
}

bool DBusMenu::AboutToShow(int)
{
    // The layout is always current: nothing to refresh before the host shows it.
    return false;
}

QList<int> DBusMenu::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors)
{
    // idErrors is the call's second result; the first, the ids whose layout needs reading again,
    // stays empty. With three live entries, the ids 0, 2 and 9 leave only 9 in idErrors.
    idErrors.clear();
    for (const int id : ids)
        if (id != 0 && !actionOf(id))
            idErrors.append(id);
    return {};
}
