#include "PortalHotKeyRegistry.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaObject>

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// KDE's global shortcut daemon, where KDE's backend of the portal keeps a session's shortcuts.
const QString kglobalaccelService = QStringLiteral("org.kde.kglobalaccel");
const QString kglobalaccelPath = QStringLiteral("/kglobalaccel");
const QString kglobalaccelInterface = QStringLiteral("org.kde.KGlobalAccel");
// kglobalaccel's object of a component, named after its unique name, which the backend takes
// from the session's token.
const QString componentPathPrefix = QStringLiteral("/component/");
// kglobalaccel answers from memory; one that does not answer must not hold the shortcuts back
// for long.
constexpr int kglobalaccelTimeoutMs = 5000;

// How long the question whether the portal is there may take: the bus may have to start it.
constexpr int probeTimeoutMs = 5000;

// Response codes of a portal request.
constexpr uint responseSuccess = 0;

// One entry of BindShortcuts' a(sa{sv}): the shortcut's id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcuts = QList<PortalShortcut>;

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

// The part of a request path the portal makes from our unique bus name: ":1.42" is "1_42".
QString senderPart(const QDBusConnection& bus)
{
    QString name = bus.baseService();
    if (name.startsWith(QLatin1Char(':')))
        name.remove(0, 1);
    return name.replace(QLatin1Char('.'), QLatin1Char('_'));
}

// The shortcuts of `hotKeys` as the portal takes them; a hot key whose combination has no name
// in the portal's syntax is left out, and added to `untriggerable` when given.
PortalShortcuts portalShortcuts(const std::vector<HotKey*>& hotKeys, std::vector<HotKey*>* untriggerable = nullptr)
{
    PortalShortcuts shortcuts;
    for (HotKey* hotKey : hotKeys) {
        const QString trigger = PortalHotKeyRegistry::preferredTrigger(hotKey->combo());
        if (trigger.isEmpty()) {
            if (untriggerable)
                untriggerable->push_back(hotKey);
            continue;
        }
        shortcuts.append({ hotKey->identifier(),
                           { { QStringLiteral("description"),
                               hotKey->description().isEmpty() ? hotKey->identifier() : hotKey->description() },
                             { QStringLiteral("preferred_trigger"), trigger } } });
    }
    return shortcuts;
}

QString handleText(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

} // namespace

Q_DECLARE_METATYPE(PortalShortcut)

bool PortalHotKeyRegistry::isOffered(const QDBusConnection& bus)
{
    if (!bus.isConnected())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(portalService, portalPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << shortcutsInterface << QStringLiteral("version");
    const QDBusMessage reply = bus.call(get, QDBus::Block, probeTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

PortalHotKeyRegistry::PortalHotKeyRegistry(QDBusConnection bus, KeysymSource keysyms)
    : m_bus(std::move(bus))
    , m_keysyms(std::move(keysyms))
{
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcuts>();
    // The slot's types are matched by name: an object path type that no code has named yet is
    // unknown, and the connection would silently not be made.
    qRegisterMetaType<QDBusObjectPath>();
    m_listening = m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
                                SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
}

bool PortalHotKeyRegistry::registerHotKey(HotKey* hotKey)
{
    // Without the Activated signal a bound shortcut would do nothing.
    if (!m_listening)
        return false;
    if (std::find(m_registered.begin(), m_registered.end(), hotKey) != m_registered.end())
        return true;
    m_registered.push_back(hotKey);
    if (!m_identifiers.contains(hotKey->identifier()))
        m_identifiers.append(hotKey->identifier());
    m_changed = true;
    scheduleRebind();
    return true;
}

void PortalHotKeyRegistry::unregisterHotKey(HotKey* hotKey)
{
    const auto drop = [hotKey](std::vector<HotKey*>& list) {
        const auto at = std::remove(list.begin(), list.end(), hotKey);
        const bool had = at != list.end();
        list.erase(at, list.end());
        return had;
    };
    if (!drop(m_registered))
        return;
    drop(m_binding);
    drop(m_bound);
    m_changed = true;
    scheduleRebind();
}

std::uint32_t PortalHotKeyRegistry::unshiftedKeysym(std::uint32_t nativeScanCode, int qtKey) const
{
    return m_keysyms ? m_keysyms(nativeScanCode, qtKey) : Keysym::fromQtKey(qtKey);
}

QString PortalHotKeyRegistry::preferredTrigger(KeyCombo combo)
{
    struct Modifier {
        std::uint64_t bit;
        const char* name;
    };
    static constexpr std::array<Modifier, 4> modifiers { {
        { HotKeyModifier::Control, "CTRL" },
        { HotKeyModifier::Alt, "ALT" },
        { HotKeyModifier::Shift, "SHIFT" },
        { HotKeyModifier::Super, "LOGO" },
    } };
    QString trigger;
    for (const Modifier& modifier : modifiers)
        if (combo.modifiers & modifier.bit)
            trigger += QLatin1String(modifier.name) + QLatin1Char('+');
    std::array<char, 64> name {};
    const int length = xkb_keysym_get_name(static_cast<xkb_keysym_t>(combo.keyCode), name.data(), name.size());
    if (length <= 0)
        return {};
    return trigger + QString::fromLatin1(name.data());
}

void PortalHotKeyRegistry::scheduleRebind()
{
    if (m_scheduled)
        return;
    m_scheduled = true;
    QMetaObject::invokeMethod(this, &PortalHotKeyRegistry::rebind, Qt::QueuedConnection);
}

void PortalHotKeyRegistry::rebind()
{
    m_scheduled = false;
    // A change while a session is being made waits for the desktop's answer on that one.
    if (!m_changed || m_step != Step::None)
        return;
    m_changed = false;
    closeSession();
    m_bound.clear();
    releaseEarlierSessions();
}

void PortalHotKeyRegistry::releaseEarlierSessions()
{
    // WORKAROUND: KDE's backend of Plasma 5.27 keeps the shortcuts of a closed session in
    // kglobalaccel, inactive but still holding their keys, under a component named after the
    // session's token, and stores them: a new session could not take those keys (the shortcut
    // left unchanged by a new recording would end up with none), and a session of a later run
    // under the same token would get the stored keys back instead of the recorded ones. Our
    // earlier sessions' shortcuts are removed before the next one is made. Without kglobalaccel
    // (never started for this: it is not ours to start) the call fails and the session is made.
    m_step = Step::Releasing;
    QDBusMessage list = QDBusMessage::createMethodCall(kglobalaccelService, kglobalaccelPath, kglobalaccelInterface,
                                                       QStringLiteral("allComponents"));
    list.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(list, kglobalaccelTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QList<QDBusObjectPath>> reply = *finished;
        const QString ours = componentPathPrefix + tokenPrefix("session");
        QList<QDBusPendingCallWatcher*> removals;
        for (const QDBusObjectPath& path : reply.isError() ? QList<QDBusObjectPath>() : reply.value()) {
            if (!path.path().startsWith(ours))
                continue;
            // Our tokens hold only characters a path keeps as they are.
            const QString component = path.path().mid(componentPathPrefix.size());
            for (const QString& identifier : std::as_const(m_identifiers)) {
                QDBusMessage unregister = QDBusMessage::createMethodCall(
                    kglobalaccelService, kglobalaccelPath, kglobalaccelInterface, QStringLiteral("unregister"));
                unregister << component << identifier;
                unregister.setAutoStartService(false);
                removals.append(new QDBusPendingCallWatcher(m_bus.asyncCall(unregister, kglobalaccelTimeoutMs), this));
            }
        }
        if (removals.isEmpty()) {
            createSession();
            return;
        }
        // The session is made once kglobalaccel has answered them all, whatever it answered.
        auto pending = std::make_shared<qsizetype>(removals.size());
        for (QDBusPendingCallWatcher* removal : std::as_const(removals))
            connect(removal, &QDBusPendingCallWatcher::finished, this, [this, pending](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                if (--*pending == 0)
                    createSession();
            });
    });
}

void PortalHotKeyRegistry::createSession()
{
    m_step = Step::None;
    // Changes made while the earlier sessions were released are in what is registered now.
    m_changed = false;
    if (m_registered.empty())
        return;
    m_binding = m_registered;
    // KDE's backend of Plasma 5.27 registers a session's shortcuts from these options only: its
    // BindShortcuts answers with what the session holds and binds nothing. Other backends ignore
    // an option they do not know, and bind on BindShortcuts.
    sendRequest(QStringLiteral("CreateSession"),
                { QVariantMap { { QStringLiteral("session_handle_token"), nextToken("session") },
                                { QStringLiteral("shortcuts"), QVariant::fromValue(portalShortcuts(m_binding)) } } },
                Step::CreatingSession);
}

void PortalHotKeyRegistry::closeSession()
{
    if (m_session.isEmpty())
        return;
    const QDBusMessage close = QDBusMessage::createMethodCall(portalService, m_session, sessionInterface,
                                                              QStringLiteral("Close"));
    (void)m_bus.send(close);
    m_session.clear();
}

void PortalHotKeyRegistry::sendRequest(const QString& method, QList<QVariant> arguments, Step step)
{
    const QString token = nextToken("request");
    QVariantMap options = arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    // The Response may come before the method's reply: the subscription is made first, on the
    // path the portal makes from our name and the token.
    watchRequest(QStringLiteral("%1/request/%2/%3").arg(portalPath, senderPart(m_bus), token));
    m_step = step;

    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, step](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *finished;
        if (m_step != step)
            return;
        if (reply.isError()) {
            requestAnswered(2, {});
            return;
        }
        // A portal that names the request otherwise is followed to where it says.
        if (reply.value().path() != m_request)
            watchRequest(reply.value().path());
    });
}

void PortalHotKeyRegistry::watchRequest(const QString& path)
{
    if (!m_request.isEmpty())
        m_bus.disconnect(portalService, m_request, requestInterface, QStringLiteral("Response"), this,
                         SLOT(requestAnswered(uint, QVariantMap)));
    m_request = path;
    if (!m_request.isEmpty())
        m_bus.connect(portalService, m_request, requestInterface, QStringLiteral("Response"), this,
                      SLOT(requestAnswered(uint, QVariantMap)));
}

void PortalHotKeyRegistry::requestAnswered(uint response, const QVariantMap& results)
{
    // Answers of requests given up on are not ours any more.
    if (calledFromDBus() && message().path() != m_request)
        return;
    const Step step = m_step;
    m_step = Step::None;
    watchRequest(QString());
    if (step == Step::CreatingSession) {
        const QString session = handleText(results.value(QStringLiteral("session_handle")));
        if (response != responseSuccess || session.isEmpty()) {
            refuseAll(std::exchange(m_binding, {}));
        } else {
            m_pendingSession = session;
            bindShortcuts();
            return;
        }
    } else if (step == Step::Binding) {
        bound(response, results);
    }
    if (m_changed)
        scheduleRebind();
}

void PortalHotKeyRegistry::bindShortcuts()
{
    std::vector<HotKey*> refused;
    const PortalShortcuts shortcuts = portalShortcuts(m_binding, &refused);
    for (HotKey* hotKey : refused)
        m_binding.erase(std::remove(m_binding.begin(), m_binding.end(), hotKey), m_binding.end());
    refuseAll(refused);
    sendRequest(QStringLiteral("BindShortcuts"),
                { QVariant::fromValue(QDBusObjectPath(m_pendingSession)), QVariant::fromValue(shortcuts),
                  QString(), QVariantMap() },
                Step::Binding);
}

void PortalHotKeyRegistry::bound(uint response, const QVariantMap& results)
{
    m_session = std::exchange(m_pendingSession, QString());
    std::vector<HotKey*> binding = std::exchange(m_binding, {});
    if (response != responseSuccess) {
        refuseAll(binding);
        return;
    }
    PortalShortcuts shortcuts;
    const QVariant listed = results.value(QStringLiteral("shortcuts"));
    if (listed.canConvert<QDBusArgument>())
        listed.value<QDBusArgument>() >> shortcuts;
    std::vector<HotKey*> missing;
    for (HotKey* hotKey : binding) {
        const bool there = std::any_of(shortcuts.cbegin(), shortcuts.cend(), [hotKey](const PortalShortcut& s) {
            return s.id == hotKey->identifier();
        });
        (there ? m_bound : missing).push_back(hotKey);
    }
    refuseAll(missing);
}

void PortalHotKeyRegistry::refuseAll(const std::vector<HotKey*>& hotKeys)
{
    for (HotKey* hotKey : hotKeys)
        hotKey->refuse();
}

void PortalHotKeyRegistry::activated(const QDBusObjectPath& session, const QString& shortcutId, qulonglong,
                                     const QVariantMap&)
{
    if (m_session.isEmpty() || session.path() != m_session)
        return;
    const std::vector<HotKey*> now = m_bound;
    for (HotKey* hotKey : now)
        if (hotKey->identifier() == shortcutId && std::find(m_bound.begin(), m_bound.end(), hotKey) != m_bound.end())
            hotKey->fire();
}

QString PortalHotKeyRegistry::tokenPrefix(const char* what)
{
    return QStringLiteral("solvane_%1").arg(QLatin1String(what));
}

QString PortalHotKeyRegistry::nextToken(const char* what)
{
    // Request and session paths are made from the bus name and the token alone: two registries
    // on one connection must not meet on a path.
    static int tokens = 0;
    return tokenPrefix(what) + QString::number(++tokens);
}
