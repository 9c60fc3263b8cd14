#include "PortalHotKeyRegistry.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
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
// Response codes of a portal request.
constexpr uint responseSuccess = 0;
constexpr uint responseCancelled = 1;
constexpr uint responseFailed = 2;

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


// What the registry does on each event, by state. An event without a row in its state is
// dropped; a change (Changed) during a request is kept and bound once the request ends, in Idle
// or Bound.
const PortalHotKeyRegistry::Transition PortalHotKeyRegistry::transitions[] = {
    { State::Idle, Event::Changed, State::Releasing, &PortalHotKeyRegistry::releaseEarlierSessions },
    { State::Bound, Event::Changed, State::Releasing, &PortalHotKeyRegistry::closeSessionAndRelease },
    { State::Bound, Event::SessionClosed, State::Releasing, &PortalHotKeyRegistry::lostSession },
    { State::Releasing, Event::Released, State::CreatingSession, &PortalHotKeyRegistry::createSession },
    // kglobalaccel that does not answer holds nothing back.
    { State::Releasing, Event::TimedOut, State::CreatingSession, &PortalHotKeyRegistry::createSession },
    { State::CreatingSession, Event::NothingToBind, State::Idle, nullptr },
    { State::CreatingSession, Event::Answered, State::Binding, &PortalHotKeyRegistry::bindShortcuts },
    { State::CreatingSession, Event::Refused, State::Idle, &PortalHotKeyRegistry::refuseBinding },
    { State::CreatingSession, Event::TimedOut, State::Idle, &PortalHotKeyRegistry::giveUpBinding },
    { State::Binding, Event::Answered, State::Bound, &PortalHotKeyRegistry::takeBound },
    { State::Binding, Event::Refused, State::Idle, &PortalHotKeyRegistry::refuseBinding },
    { State::Binding, Event::TimedOut, State::Idle, &PortalHotKeyRegistry::giveUpBinding },
    { State::Idle, Event::PortalLeft, State::PortalGone, &PortalHotKeyRegistry::forgetPortal },
    { State::Releasing, Event::PortalLeft, State::PortalGone, &PortalHotKeyRegistry::forgetPortal },
    { State::CreatingSession, Event::PortalLeft, State::PortalGone, &PortalHotKeyRegistry::forgetPortal },
    { State::Binding, Event::PortalLeft, State::PortalGone, &PortalHotKeyRegistry::forgetPortal },
    { State::Bound, Event::PortalLeft, State::PortalGone, &PortalHotKeyRegistry::forgetPortal },
    { State::PortalGone, Event::PortalCame, State::Releasing, &PortalHotKeyRegistry::releaseEarlierSessions },
};

PortalHotKeyRegistry::PortalHotKeyRegistry(QDBusConnection bus, KeysymSource keysyms, Timing timing)
    : m_bus(std::move(bus))
    , m_keysyms(std::move(keysyms))
    , m_timing(timing)
{
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcuts>();
    // The slot's types are matched by name: an object path type that no code has named yet is
    // unknown, and the connection would silently not be made.
    qRegisterMetaType<QDBusObjectPath>();
    m_listening = m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
                                SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] { handle(Event::TimedOut); });
    auto* watcher = new QDBusServiceWatcher(portalService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                if (!oldOwner.isEmpty())
                    handle(Event::PortalLeft);
                if (!newOwner.isEmpty())
                    handle(Event::PortalCame);
            });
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
    hotKey->setState(HotKeyState::Waiting);
    scheduleChange();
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
    scheduleChange();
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

void PortalHotKeyRegistry::handle(Event event)
{
    m_events.push_back(event);
    if (m_handling)
        return;
    m_handling = true;
    while (!m_events.empty()) {
        const Event next = m_events.front();
        m_events.erase(m_events.begin());
        const auto row = std::find_if(std::begin(transitions), std::end(transitions), [&](const Transition& t) {
            return t.from == m_state && t.event == next;
        });
        if (row == std::end(transitions))
            continue;
        m_timeout.stop();
        m_state = row->to;
        if (row->action)
            (this->*row->action)();
        if ((m_state == State::Idle || m_state == State::Bound) && m_changed)
            scheduleChange();
    }
    m_handling = false;
}

void PortalHotKeyRegistry::scheduleChange()
{
    m_changed = true;
    if (m_scheduled)
        return;
    // The changes of one turn of the event loop (the controller unregisters and registers both
    // directions in a row) make one session.
    m_scheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_scheduled = false;
            if (m_changed)
                handle(Event::Changed);
        },
        Qt::QueuedConnection);
}

void PortalHotKeyRegistry::closeSessionAndRelease()
{
    const QString old = m_session;
    setSession(QString());
    closeSession(old);
    m_bound.clear();
    releaseEarlierSessions();
}

void PortalHotKeyRegistry::lostSession()
{
    // The desktop ended the session: the same shortcuts are bound anew.
    setSession(QString());
    m_bound.clear();
    setStates(m_registered, HotKeyState::Waiting);
    releaseEarlierSessions();
}

void PortalHotKeyRegistry::forgetPortal()
{
    // What the portal held went with it; the hot keys wait for its return.
    setSession(QString());
    m_pendingSession.clear();
    watchRequest(QString());
    ++m_release;
    m_bound.clear();
    m_binding.clear();
    setStates(m_registered, HotKeyState::Waiting);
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
    const int release = ++m_release;
    m_timeout.start(m_timing.answer);
    const auto timeoutMs = static_cast<int>(m_timing.answer.count());
    QDBusMessage list = QDBusMessage::createMethodCall(kglobalaccelService, kglobalaccelPath, kglobalaccelInterface,
                                                       QStringLiteral("allComponents"));
    list.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(list, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, release, timeoutMs](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        if (release != m_release || m_state != State::Releasing)
            return;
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
                removals.append(new QDBusPendingCallWatcher(m_bus.asyncCall(unregister, timeoutMs), this));
            }
        }
        if (removals.isEmpty()) {
            handle(Event::Released);
            return;
        }
        // The session is made once kglobalaccel has answered them all, whatever it answered.
        auto pending = std::make_shared<qsizetype>(removals.size());
        for (QDBusPendingCallWatcher* removal : std::as_const(removals))
            connect(removal, &QDBusPendingCallWatcher::finished, this,
                    [this, pending, release](QDBusPendingCallWatcher* done) {
                        done->deleteLater();
                        if (--*pending == 0 && release == m_release && m_state == State::Releasing)
                            handle(Event::Released);
                    });
    });
}

void PortalHotKeyRegistry::createSession()
{
    // Changes made while the earlier sessions were released are in what is registered now.
    m_changed = false;
    if (m_registered.empty()) {
        handle(Event::NothingToBind);
        return;
    }
    m_binding = m_registered;
    // KDE's backend of Plasma 5.27 registers a session's shortcuts from these options only: its
    // BindShortcuts answers with what the session holds and binds nothing. Other backends ignore
    // an option they do not know, and bind on BindShortcuts.
    sendRequest(QStringLiteral("CreateSession"),
                { QVariantMap { { QStringLiteral("session_handle_token"), nextToken("session") },
                                { QStringLiteral("shortcuts"), QVariant::fromValue(portalShortcuts(m_binding)) } } },
                m_timing.answer);
}

void PortalHotKeyRegistry::bindShortcuts()
{
    m_pendingSession = handleText(m_results.value(QStringLiteral("session_handle")));
    if (m_pendingSession.isEmpty()) {
        handle(Event::Refused);
        return;
    }
    std::vector<HotKey*> refused;
    const PortalShortcuts shortcuts = portalShortcuts(m_binding, &refused);
    for (HotKey* hotKey : refused)
        m_binding.erase(std::remove(m_binding.begin(), m_binding.end(), hotKey), m_binding.end());
    setStates(refused, HotKeyState::NotConfirmed);
    sendRequest(QStringLiteral("BindShortcuts"),
                { QVariant::fromValue(QDBusObjectPath(m_pendingSession)), QVariant::fromValue(shortcuts), QString(),
                  QVariantMap() },
                m_timing.confirmation);
}

void PortalHotKeyRegistry::takeBound()
{
    setSession(std::exchange(m_pendingSession, QString()));
    const std::vector<HotKey*> binding = std::exchange(m_binding, {});
    PortalShortcuts shortcuts;
    const QVariant listed = m_results.value(QStringLiteral("shortcuts"));
    if (listed.canConvert<QDBusArgument>())
        listed.value<QDBusArgument>() >> shortcuts;
    std::vector<HotKey*> missing;
    for (HotKey* hotKey : binding) {
        const bool there = std::any_of(shortcuts.cbegin(), shortcuts.cend(), [hotKey](const PortalShortcut& s) {
            return s.id == hotKey->identifier();
        });
        (there ? m_bound : missing).push_back(hotKey);
    }
    setStates(m_bound, HotKeyState::Active);
    setStates(missing, HotKeyState::NotConfirmed);
    if (m_bound.empty() && !missing.empty())
        emit gaveUp(tr("the desktop portal bound none of the shortcuts"));
}

void PortalHotKeyRegistry::refuseBinding()
{
    const bool byTheUser = m_response == responseCancelled;
    const bool sessionMade = !m_pendingSession.isEmpty();
    // A session the desktop made stays ours until closed, also when it bound nothing.
    closeSession(std::exchange(m_pendingSession, QString()));
    setStates(std::exchange(m_binding, {}), HotKeyState::NotConfirmed);
    // WORKAROUND: KDE's backend installed outside Plasma says it offers global shortcuts and
    // fails every session; the shortcuts would never work there.
    if (!byTheUser)
        emit gaveUp(sessionMade ? tr("the desktop portal bound none of the shortcuts")
                                : tr("the desktop portal could not make a session for global shortcuts"));
}

void PortalHotKeyRegistry::giveUpBinding()
{
    // The request is not ours any more: a late answer is dropped (requestAnswered), and a
    // session made meanwhile is closed.
    watchRequest(QString());
    closeSession(std::exchange(m_pendingSession, QString()));
    setStates(std::exchange(m_binding, {}), HotKeyState::NoAnswer);
}

void PortalHotKeyRegistry::closeSession(const QString& handle)
{
    if (handle.isEmpty())
        return;
    const QDBusMessage close = QDBusMessage::createMethodCall(portalService, handle, sessionInterface,
                                                              QStringLiteral("Close"));
    (void)m_bus.send(close);
}

void PortalHotKeyRegistry::setSession(const QString& handle)
{
    const QString closed = QStringLiteral("Closed");
    if (!m_session.isEmpty() && m_session != handle)
        m_bus.disconnect(portalService, m_session, sessionInterface, closed, this, SLOT(sessionClosed(QVariantMap)));
    if (!handle.isEmpty() && handle != m_session)
        m_bus.connect(portalService, handle, sessionInterface, closed, this, SLOT(sessionClosed(QVariantMap)));
    m_session = handle;
}

void PortalHotKeyRegistry::sessionClosed(const QVariantMap&)
{
    if (calledFromDBus() && message().path() != m_session)
        return;
    handle(Event::SessionClosed);
}

void PortalHotKeyRegistry::sendRequest(const QString& method, QList<QVariant> arguments,
                                       std::chrono::milliseconds timeout)
{
    const QString token = nextToken("request");
    QVariantMap options = arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    // The Response may come before the method's reply: the subscription is made first, on the
    // path the portal makes from our name and the token.
    const QString predicted = QStringLiteral("%1/request/%2/%3").arg(portalPath, senderPart(m_bus), token);
    watchRequest(predicted);
    m_timeout.start(timeout);

    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, static_cast<int>(timeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, predicted](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *finished;
        // Given up on, or answered already by a Response on a path the reply then names.
        if (m_request != predicted)
            return;
        if (reply.isError()) {
            if (reply.error().type() == QDBusError::NoReply) {
                handle(Event::TimedOut);
            } else {
                m_response = responseFailed;
                m_results.clear();
                handle(Event::Refused);
            }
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
    if (m_request.isEmpty() || (calledFromDBus() && message().path() != m_request))
        return;
    watchRequest(QString());
    m_response = response;
    m_results = results;
    handle(response == responseSuccess ? Event::Answered : Event::Refused);
}

void PortalHotKeyRegistry::setStates(const std::vector<HotKey*>& hotKeys, HotKeyState state)
{
    for (HotKey* hotKey : hotKeys)
        hotKey->setState(state);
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
    return tokenPrefix(what) + QString::number(++m_tokens);
}
