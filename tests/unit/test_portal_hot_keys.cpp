// The desktop portal's hot keys, against a GlobalShortcuts portal of our own on a private bus,
// with the real controller above them.

#include "ControllerHarness.h"
#include "PortalHotKeyRegistry.h"
#include "PrivateBus.h"
#include "SessionHotKeyRegistry.h"
#include "SessionProbe.h"
#include "X11HotKeyRegistry.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QLabel>
#include <QMutex>
#include <QThread>
#include <QTest>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace {

using namespace RecordValues;
// The X keysym of F7, in the numbering the recorder's key codes use here. The tests that record it
// expect the trigger name F7 back.
constexpr std::uint32_t f7 = 0xffc4;

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
// Upper bound for things that must happen. QTest::qWaitFor returns as soon as its condition holds,
// so the five seconds are spent in full only by a test that is about to fail.
constexpr int answerTimeoutMs = 5000;
// Long enough for a bus round trip that should not come.
constexpr int quietMs = 300;

// A recorded shortcut in the map form used both for the preferences a test starts with and for the
// value recordOn() puts into a recorder.
QVariantMap record(std::int64_t keyCode, std::uint64_t flags)
{
    return ShortcutRecord { keyCode, flags }.toMap();
}

// One element of the shortcut lists that BindShortcuts takes and its Response carries: an id and
// its properties, on the wire a D-Bus structure (sa{sv}).
struct Shortcut {
    QString id;
    QVariantMap properties;
};

// QtDBus picks this up when the type is registered. The structure brackets matter: without them
// the id and the map would be two loose values and the list would not have the signature
// a(sa{sv}).
QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

// Reads the fields in the order in which the writing operator puts them down. The two must change
// together, as D-Bus structures carry no field names.
const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

// The macro specialises a Qt template and must stand at global scope, which is why the unnamed
// namespace is closed before it and opened again after it.
Q_DECLARE_METATYPE(Shortcut)

namespace {

// org.freedesktop.portal.Desktop with the GlobalShortcuts interface, as xdg-desktop-portal
// answers: requests and sessions on paths made from the caller's unique name and its tokens, the
// Response of a request sent before the method's reply (the tightest order a caller must cope
// with). Records what it is asked. It answers on a thread of its own, as a portal is another
// process: the test's own blocking calls are answered while the main thread waits. A silent one
// takes every call and never answers.
class FakePortal final : public QDBusVirtualObject {
public:
    struct Session {
        QString handle;
        QString requestPath; // where the Response was sent
    };
    struct Binding {
        QString session;
        QString requestPath;
        std::vector<Shortcut> shortcuts;
    };

    // Each portal gets a connection name of its own, since connectToBus() hands back the existing
    // connection when a name is already in use. A second portal in one test, as after a restart,
    // must be a new peer on the bus.
    explicit FakePortal(const QString& address)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("fake-portal-%1").arg(++s_instances)))
    {
        // Both registrations must come before the first message with shortcuts. QtDBus cannot
        // marshal a QVariant that holds a type it has no operators for, and the list is a type
        // separate from its element.
        qDBusRegisterMetaType<Shortcut>();
        qDBusRegisterMetaType<QList<Shortcut>>();
        // SubPath also routes calls on paths below the portal's own to this object. Close is
        // called on a session's path, not on portalPath, and would not arrive here otherwise.
        m_bus.registerVirtualObject(portalPath, this, QDBusConnection::SubPath);
        m_thread.start();
        // QtDBus delivers calls in the thread the object lives in, so from here on handleMessage()
        // runs on m_thread while the public methods run on the test's thread.
        moveToThread(&m_thread);
        // The name is claimed last. A client that sees it appear can call at once, and by then the
        // object is registered and its thread is running.
        m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    // The name goes first, so that clients learn the portal is gone, then the object and the
    // connection. The thread must have ended before the members are destroyed: a running QThread
    // may not be, and a handler could still be using the vectors.
    ~FakePortal() override
    {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        m_bus.unregisterObject(portalPath, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(m_bus.name());
        m_thread.quit();
        m_thread.wait();
    }

    QString introspect(const QString&) const override { return {}; }

    // Runs on m_thread and holds the mutex for the whole call, as the test's thread reads the
    // records meanwhile. It returns true on every path: false would make QtDBus answer with an
    // error of its own, and a silent portal would then not be silent.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QMutexLocker lock(&m_mutex);
        const QString member = message.member();
        if (m_silent)
            return true;
        // Every property of every interface reads as 1, which is enough for a client that asks for
        // the version of GlobalShortcuts. Get returns a variant, hence the QDBusVariant around the
        // number.
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant(1u)))));
            return true;
        }
        // The call's path is the session handle, so that is what is recorded. closed() therefore
        // lists the sessions closed by the client, in order, and none that closeSession() ended.
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session") && member == QLatin1String("Close")) {
            m_closed.push_back(message.path());
            connection.send(message.createReply());
            return true;
        }
        if (member == QLatin1String("CreateSession")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().value(0));
            const QString request = path("request", message, options.value(QStringLiteral("handle_token")).toString());
            // Neither kind of failure adds to m_sessions, so a test that makes sessions fail
            // cannot wait for sessions() to grow.
            if (m_sessionFailure == SessionFailure::error) {
                connection.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("No session")));
                return true;
            }
            // The method call itself succeeds and returns its request path. Only the Response,
            // sent on that same path with code 2 and no results, tells the caller that there is no
            // session.
            if (m_sessionFailure == SessionFailure::response) {
                respond(connection, request, 2, {});
                connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
                return true;
            }
            const QString session
                = path("session", message, options.value(QStringLiteral("session_handle_token")).toString());
            // Recorded when the call comes in, whatever happens to the Response. While the
            // Responses are held back, a test can still see from sessions() that a request has
            // arrived.
            m_sessions.push_back({ session, request });
            // The handle travels as a plain string in these results, while BindShortcuts below
            // takes it as an object path. A client has to convert between the two.
            respond(connection, request, 0, { { QStringLiteral("session_handle"), session } });
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            return true;
        }
        if (member == QLatin1String("BindShortcuts")) {
            const QList<QVariant> arguments = message.arguments();
            Binding binding;
            binding.session = qdbus_cast<QDBusObjectPath>(arguments.value(0)).path();
            // QtDBus leaves a list of structures undecoded as a QDBusArgument, so it is walked by
            // hand. Being const, the object offers the reading forms of beginArray() and
            // endArray(), not the writing ones.
            const QDBusArgument list = arguments.value(1).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                Shortcut shortcut;
                list >> shortcut;
                binding.shortcuts.push_back(shortcut);
            }
            list.endArray();
            const QVariantMap options = qdbus_cast<QVariantMap>(arguments.value(3));
            binding.requestPath = path("request", message, options.value(QStringLiteral("handle_token")).toString());
            m_bindings.push_back(binding);

            // The answer echoes each shortcut that is not withheld, with its preferred trigger as
            // the trigger description. Asked for SVUpHotKey and SVDownHotKey with the latter
            // withheld, the list holds SVUpHotKey alone and the response code is unaffected.
            QList<Shortcut> granted;
            for (const Shortcut& shortcut : binding.shortcuts)
                if (!m_withheld.contains(shortcut.id))
                    granted.append({ shortcut.id,
                                     { { QStringLiteral("description"), shortcut.properties.value(QStringLiteral("description")) },
                                       { QStringLiteral("trigger_description"),
                                         shortcut.properties.value(QStringLiteral("preferred_trigger")) } } });
            // The granted list goes out with any code, so with 1 or 2 it may name every shortcut
            // although nothing is bound. The client has to go by the code before it looks at the
            // list.
            respond(connection, binding.requestPath, m_bindResponse,
                    { { QStringLiteral("shortcuts"), QVariant::fromValue(granted) } });
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(binding.requestPath))));
            return true;
        }
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
        return true;
    }

    // Takes every call from now on and answers none, as a portal that hangs.
    void silence()
    {
        // The flag is read at the top of handleMessage(), before any call is told apart, so even
        // the version query goes unanswered. There is no way back: a talking portal has to be a
        // new one.
        const QMutexLocker lock(&m_mutex);
        m_silent = true;
    }
    // The desktop ends `session`, as it may at any time.
    void closeSession(const QString& session)
    {
        // The signal comes from the session's own path and is not noted in m_closed, which lets a
        // test tell the desktop's closing from the client's.
        m_bus.send(QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"),
                                              QStringLiteral("Closed"))
                   << QVariantMap());
    }
    // The desktop's key press of a bound shortcut.
    void activate(const QString& session, const QString& id)
    {
        // Sent without a look at m_sessions or m_bindings. Tests use this to press shortcuts on
        // closed or invented sessions and with ids nobody bound; turning those away is up to the
        // registry under test.
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                                         QStringLiteral("Activated"));
        // The third argument is spelled as qulonglong so that the signal has the signature
        // osta{sv}. A plain int would give another signature, which a receiver connected for this
        // one would not match.
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong { 1234 } << QVariantMap();
        m_bus.send(signal);
    }

    // The three getters return copies made under the lock, so a test can walk one while the
    // portal's thread adds to the member. Two calls may differ, so values that must agree have to
    // come from one copy.
    std::vector<Session> sessions() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_sessions;
    }
    std::vector<Binding> bindings() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_bindings;
    }
    std::vector<QString> closed() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_closed;
    }
    // Holds the Responses back from now on (the desktop is slow, or waits for the user) until
    // release() sends them.
    void hold()
    {
        const QMutexLocker lock(&m_mutex);
        m_holding = true;
    }
    void release()
    {
        // The held signals are moved out and the flag is cleared under the lock, then they are
        // sent in the order they were held, with the lock released. A Response to a call that
        // comes in after the flag is cleared goes out directly.
        std::vector<QDBusMessage> held;
        {
            const QMutexLocker lock(&m_mutex);
            m_holding = false;
            held.swap(m_held);
        }
        for (const QDBusMessage& response : held)
            m_bus.send(response);
    }
    // How CreateSession fails from now on: with an error reply, or a Response of 2 (failed), as
    // KDE's backend does outside Plasma.
    enum class SessionFailure { none, error, response };
    // Takes effect with the next CreateSession. Sessions already made stay as they are.
    void failSessions(SessionFailure failure)
    {
        const QMutexLocker lock(&m_mutex);
        m_sessionFailure = failure;
    }
    // What BindShortcuts answers from now on: `response` 0 bound, 1 the user cancelled, 2 failed;
    // the shortcuts `withheld` left out of the answer.
    void answerBindings(uint response, const QStringList& withheld)
    {
        // Both values are read while a BindShortcuts call is handled. A Response that is already
        // held keeps the code and list it was built with.
        const QMutexLocker lock(&m_mutex);
        m_bindResponse = response;
        m_withheld = withheld;
    }

private:
    // The portal's path for a caller's token: /…/request/1_42/token for caller :1.42.
    static QString path(const char* kind, const QDBusMessage& message, const QString& token)
    {
        // For an incoming message service() is the sender's unique name. The colon and the dot
        // have to go because an element of an object path may hold only letters, digits and
        // underscores.
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return QStringLiteral("%1/%2/%3/%4").arg(portalPath, QLatin1String(kind), sender, token);
    }
    // Called from handleMessage() with the mutex held, which m_holding and m_held need. Holding
    // delays only the Response: the caller still gets its method reply, and so knows the request
    // was taken but not how it ended.
    void respond(const QDBusConnection& connection, const QString& request, uint response, const QVariantMap& results)
    {
        QDBusMessage signal = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                         QStringLiteral("Response"));
        signal << response << results;
        if (m_holding)
            m_held.push_back(signal);
        else
            connection.send(signal);
    }

    static inline int s_instances = 0;
    QThread m_thread;
    QDBusConnection m_bus;
    // Guards every member declared after it, which both threads use. It is mutable so that the
    // const getters can lock it.
    mutable QMutex m_mutex;
    std::vector<Session> m_sessions;
    std::vector<Binding> m_bindings;
    std::vector<QString> m_closed;
    uint m_bindResponse = 0;
    QStringList m_withheld;
    SessionFailure m_sessionFailure = SessionFailure::none;
    bool m_holding = false;
    bool m_silent = false;
    std::vector<QDBusMessage> m_held;
};

// Made on first use. Starting the bus can fail, so a test checks error() before it connects
// anything.
PrivateBus& sharedBus()
{
    // Kept for the whole run: the controllers of finished tests hold their connections for good.
    static auto* bus = new PrivateBus;
    return *bus;
}

// The fresh name gives each caller a connection of its own, with its own unique name on the bus
// and so its own request and session paths.
QDBusConnection newClient()
{
    static int serial = 0;
    return QDBusConnection::connectToBus(sharedBus().address(), QStringLiteral("portal-client-%1").arg(++serial));
}

// Whether a portal on the bus answers for GlobalShortcuts now.
bool portalAnswers(const QDBusConnection& client)
{
    // A blocking call from the test's thread, which gets its reply only because the portal answers
    // on another thread. With no owner for the name the bus itself replies with an error, and the
    // result is false.
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), portalPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.portal.GlobalShortcuts") << QStringLiteral("version");
    return client.call(get, QDBus::Block, answerTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

// The pointer leads into the binding passed in and is good only while that lives, so callers keep
// a named copy for as long as they use it. Null means the id is not there, which the tests assert
// before they dereference.
const Shortcut* find(const FakePortal::Binding& binding, const QString& id)
{
    for (const Shortcut& shortcut : binding.shortcuts)
        if (shortcut.id == id)
            return &shortcut;
    return nullptr;
}

// A started program with both hot keys recorded as Control+Alt+Up and Control+Alt+Down, at level
// 1.0, its registry the portal one.
struct PortalHotKeys : testing::Test {
    // The order matters: the portal has to answer before the registry is made, and the hot keys
    // are registered by start(). Binding takes several bus round trips, so the setup ends only
    // when there is a session handle and each test can rely on a first session.
    void SetUp() override
    {
        ASSERT_TRUE(sharedBus().error().isEmpty()) << sharedBus().error().toStdString();
        portal = std::make_unique<FakePortal>(sharedBus().address());
        QDBusConnection client = newClient();
        ASSERT_TRUE(client.isConnected());
        ASSERT_TRUE(portalAnswers(client));
        auto registry = std::make_unique<PortalHotKeyRegistry>(client, PortalHotKeyRegistry::KeysymSource {}, timing());
        // Ownership moves into the harness below; this plain pointer is kept for asking the
        // registry about its state.
        portalRegistry = registry.get();
        h = &ControllerHarness::create(ControllerHarness::onePanel(0.5f),
                                       { { QStringLiteral("lastBrightness"), 1.0 },
                                         { QStringLiteral("upShortcut"), record(upArrow, control | alt) },
                                         { QStringLiteral("downShortcut"), record(downArrow, control | alt) } },
                                       std::move(registry));
        h->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !portalRegistry->sessionHandle().isEmpty(); }, answerTimeoutMs))
            << "no session was bound";
    }
    // GoogleTest calls this even when an assertion in SetUp() failed, so the harness and the
    // registry pointer may still be null.
    void TearDown() override
    {
        // The harness outlives the test: its registry must not bind on the portals of later ones.
        if (h && portalRegistry)
            for (HotKey* hotKey : { h->controller->upActivationHotKey.get(), h->controller->downActivationHotKey.get() })
                if (hotKey)
                    portalRegistry->unregisterHotKey(hotKey);
        // Its session closed on this test's portal, not on the next one's.
        if (portalRegistry)
            (void)QTest::qWaitFor([&] { return portalRegistry->state() == PortalHotKeyRegistry::State::Idle
                                             || portalRegistry->state() == PortalHotKeyRegistry::State::PortalGone; },
                                  answerTimeoutMs);
        portal.reset();
    }
    // How long the registry waits for the desktop's answers.
    virtual PortalHotKeyRegistry::Timing timing() const { return {}; }

    float level() const { return h->slider->floatValue(); }
    // Presses `id` on `session` and waits for the level to move; false when it stays. A press
    // that should move it is waited for long, one that should not only briefly.
    bool activateAndWait(const QString& session, const QString& id, bool expectMove = true)
    {
        // Compares with the level just before the press, so it reports any change, in either
        // direction. Callers check the new value themselves.
        const float before = level();
        portal->activate(session, id);
        return QTest::qWaitFor([&] { return level() != before; }, expectMove ? answerTimeoutMs : quietMs);
    }
    void recordOn(ShortcutRecorder* recorder, const QVariantMap& value)
    {
        // The value is in place before the controller is told that recording ended, as it would be
        // after a user's recording.
        recorder->setObjectValue(value);
        h->controller->shortcutRecorderDidEndRecording(recorder);
    }

    std::unique_ptr<FakePortal> portal;
    PortalHotKeyRegistry* portalRegistry = nullptr;
    ControllerHarness* h = nullptr;
};

// Two hot keys are registered at the start, yet there is one session and one binding with both in
// it. The shortcuts are looked up by id, so their order in the list is left open.
TEST_F(PortalHotKeys, startUpMakesOneSessionWithBothShortcuts)
{
    ASSERT_EQ(portal->sessions().size(), 1u);
    ASSERT_EQ(portal->bindings().size(), 1u);
    const FakePortal::Binding binding = portal->bindings()[0];
    EXPECT_EQ(binding.session, portal->sessions()[0].handle);
    EXPECT_EQ(portalRegistry->sessionHandle(), portal->sessions()[0].handle);
    ASSERT_EQ(binding.shortcuts.size(), 2u);
    struct Expected {
        const char* id;
        const char* description;
        const char* trigger;
    };
    for (const Expected& e : { Expected { "SVUpHotKey", "Brighter", "CTRL+ALT+Up" },
                               Expected { "SVDownHotKey", "Darker", "CTRL+ALT+Down" } }) {
        const Shortcut* shortcut = find(binding, QString::fromLatin1(e.id));
        ASSERT_TRUE(shortcut) << e.id;
        EXPECT_EQ(shortcut->properties.value(QStringLiteral("description")).toString(), QString::fromLatin1(e.description));
        EXPECT_EQ(shortcut->properties.value(QStringLiteral("preferred_trigger")).toString(),
                  QString::fromLatin1(e.trigger));
    }
    EXPECT_TRUE(portal->closed().empty());
    const ShortcutRecorder* up = h->controller->upShortcutCtrl.data();
    ASSERT_NE(up, nullptr);
    EXPECT_FALSE(up->isUnavailable());
}

TEST_F(PortalHotKeys, activatedStepsTheLevelThroughTheController)
{
    const QString session = portal->sessions()[0].handle;
    ASSERT_TRUE(activateAndWait(session, QStringLiteral("SVUpHotKey")));
    // Going up gives 1.0 + 0.1 in double, narrowed to 1.1f. Going down takes 0.1 from that in
    // double, about 1.00000002, which narrows to exactly 1.0f. The bits are compared so that a
    // difference in the last place is noticed.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(level()), std::bit_cast<std::uint32_t>(static_cast<float>(1.0 + 0.1)));
    EXPECT_EQ(h->storedLevel(), static_cast<float>(1.0 + 0.1));
    ASSERT_TRUE(activateAndWait(session, QStringLiteral("SVDownHotKey")));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(level()), std::bit_cast<std::uint32_t>(1.0f));

    // Neither a session that is not ours nor an id we did not bind moves it.
    EXPECT_FALSE(activateAndWait(session + QStringLiteral("x"), QStringLiteral("SVUpHotKey"), false));
    EXPECT_FALSE(activateAndWait(session, QStringLiteral("SVSideHotKey"), false));
    EXPECT_EQ(level(), 1.0f);
}

TEST_F(PortalHotKeys, aChangedRecordingIsBoundThroughANewSessionAndTheOldOneClosed)
{
    const QString old = portal->sessions()[0].handle;
    recordOn(h->controller->upShortcutCtrl, record(f7, super | shift));
    ASSERT_TRUE(QTest::qWaitFor([&] { return portalRegistry->sessionHandle() != old; }, answerTimeoutMs));

    // Unregister and register of both directions made one session, not one per step.
    QTest::qWait(quietMs);
    ASSERT_EQ(portal->sessions().size(), 2u);
    // The start's binding and the one for this change. The portal has no call here that alters a
    // binding, so even a change to one direction sends both shortcuts again in a new session.
    ASSERT_EQ(portal->bindings().size(), 2u);
    EXPECT_NE(portal->sessions()[1].handle, old);
    EXPECT_EQ(portal->closed(), std::vector<QString> { old });
    const FakePortal::Binding binding = portal->bindings()[1];
    EXPECT_EQ(binding.session, portal->sessions()[1].handle);
    ASSERT_EQ(binding.shortcuts.size(), 2u);
    ASSERT_TRUE(find(binding, QStringLiteral("SVUpHotKey")));
    EXPECT_EQ(find(binding, QStringLiteral("SVUpHotKey"))->properties.value(QStringLiteral("preferred_trigger")).toString(),
              QStringLiteral("SHIFT+LOGO+F7"));
    ASSERT_TRUE(find(binding, QStringLiteral("SVDownHotKey")));
    EXPECT_EQ(find(binding, QStringLiteral("SVDownHotKey"))->properties.value(QStringLiteral("preferred_trigger")).toString(),
              QStringLiteral("CTRL+ALT+Down"));

    EXPECT_FALSE(activateAndWait(old, QStringLiteral("SVUpHotKey"), false)) << "the closed session still fires";
    ASSERT_TRUE(activateAndWait(portal->sessions()[1].handle, QStringLiteral("SVUpHotKey")));
    EXPECT_EQ(level(), static_cast<float>(1.0 + 0.1));
}

TEST_F(PortalHotKeys, aClearedRecordingLeavesTheOtherAloneInTheNewSession)
{
    recordOn(h->controller->downShortcutCtrl, QVariantMap());
    // The wait is on the bindings, not the sessions, because BindShortcuts follows CreateSession.
    // A session seen alone could still be without its shortcuts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal->bindings().size() == 2u; }, answerTimeoutMs));
    ASSERT_EQ(portal->bindings()[1].shortcuts.size(), 1u);
    EXPECT_EQ(portal->bindings()[1].shortcuts[0].id, QStringLiteral("SVUpHotKey"));
    EXPECT_EQ(portal->closed(), std::vector<QString> { portal->sessions()[0].handle });
}

// With the Responses held, the new recording for up opens a second session that stays unanswered,
// and the one for down has to wait. After release() a further session must carry both new
// triggers, and the ones before it must be closed.
TEST_F(PortalHotKeys, aChangeWhileTheDesktopIsAnsweringWaitsAndEndsOnTheLatestRecords)
{
    const QString first = portal->sessions()[0].handle;
    portal->hold();
    recordOn(h->controller->upShortcutCtrl, record(f7, super | shift));
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal->sessions().size() == 2u; }, answerTimeoutMs));
    recordOn(h->controller->downShortcutCtrl, record('j', control));
    QTest::qWait(quietMs);
    EXPECT_EQ(portal->sessions().size(), 2u) << "a second request went out before the first was answered";
    portal->release();

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // One copy serves both tests, so back() and size() speak of the same moment. More than
            // two sessions are required because the second was asked for before the down shortcut
            // changed.
            const auto sessions = portal->sessions();
            return portalRegistry->sessionHandle() == sessions.back().handle && sessions.size() > 2u;
        },
        answerTimeoutMs));
    const FakePortal::Binding last = portal->bindings().back();
    EXPECT_EQ(last.session, portalRegistry->sessionHandle());
    ASSERT_TRUE(find(last, QStringLiteral("SVUpHotKey")));
    ASSERT_TRUE(find(last, QStringLiteral("SVDownHotKey")));
    EXPECT_EQ(find(last, QStringLiteral("SVUpHotKey"))->properties.value(QStringLiteral("preferred_trigger")).toString(),
              QStringLiteral("SHIFT+LOGO+F7"));
    EXPECT_EQ(find(last, QStringLiteral("SVDownHotKey"))->properties.value(QStringLiteral("preferred_trigger")).toString(),
              QStringLiteral("CTRL+j"));
    // Every session but the last is closed.
    const auto sessions = portal->sessions();
    std::vector<QString> made;
    // Written as i + 1 < size() to leave out the last session without subtracting from an unsigned
    // size, which would wrap at zero. With three sessions it takes the first two.
    for (std::size_t i = 0; i + 1 < sessions.size(); ++i)
        made.push_back(sessions[i].handle);
    EXPECT_EQ(portal->closed(), made);
    EXPECT_EQ(made.front(), first);
    ASSERT_TRUE(activateAndWait(portalRegistry->sessionHandle(), QStringLiteral("SVDownHotKey")));
    EXPECT_EQ(level(), 0.9f);
}

// What the portal answers to the second binding, and which of the two recorders must then say that
// its shortcut is not confirmed.
struct RefusalCase {
    const char* name;
    uint response;
    QStringList withheld;
    bool upRefused;
    bool downRefused;
};

// A code of 1 or 2 refuses both shortcuts although the portal still lists them. With code 0 the
// list decides: SVDownHotKey is missing from it in one case, so only down is refused there.
const RefusalCase refusalCases[] = {
    { "userCancelled", 1, {}, true, true },
    { "failed", 2, {}, true, true },
    { "oneLeftOut", 0, { QStringLiteral("SVDownHotKey") }, false, true },
    { "bound", 0, {}, false, false },
};

// PortalHotKeys already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
struct Refusals : PortalHotKeys, testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, areShownOnTheRecorders)
{
    const RefusalCase& c = GetParam();
    // Set after the start, whose binding was granted. Only up is recorded anew, but down is bound
    // again in the same request and so can be refused with it.
    portal->answerBindings(c.response, c.withheld);
    recordOn(h->controller->upShortcutCtrl, record('k', control));
    ASSERT_TRUE(QTest::qWaitFor([&] { return portal->bindings().size() == 2u; }, answerTimeoutMs));
    // The binding is counted when the call reaches the portal. Its Response has yet to travel to
    // the registry and on to the recorders.
    QTest::qWait(quietMs);
    for (const auto& [recorder, refused] : { std::pair { h->controller->upShortcutCtrl, c.upRefused },
                                             std::pair { h->controller->downShortcutCtrl, c.downRefused } }) {
        EXPECT_EQ(recorder->isUnavailable(), refused) << recorder->objectName().toStdString();
        const auto* note = recorder->findChild<QLabel*>(QStringLiteral("note"));
        ASSERT_TRUE(note);
        EXPECT_EQ(note->text(), refused ? QStringLiteral("Not confirmed by the desktop.") : QString());
    }
    // A refused shortcut does not fire even if the desktop sends it.
    EXPECT_EQ(activateAndWait(portal->sessions()[1].handle, QStringLiteral("SVDownHotKey"), !c.downRefused),
              !c.downRefused);
}

INSTANTIATE_TEST_SUITE_P(PortalHotKeys, Refusals, testing::ValuesIn(refusalCases), CaseName());

// The exchange when the desktop misbehaves: a request it never answers, a portal that restarts,
// a session it closes. Each ends bound again, or says why not.
struct PortalTimeouts : PortalHotKeys {
    // SetUp() calls this, not a constructor, so the override is in force when the registry is
    // made. The short times apply to the start as well and let a request be given up well within
    // answerTimeoutMs.
    PortalHotKeyRegistry::Timing timing() const override
    {
        return { std::chrono::milliseconds(400), std::chrono::milliseconds(400) };
    }
};

TEST_F(PortalTimeouts, aRequestNeverAnsweredIsSaidOnceAndTheNextRecordingIsBound)
{
    ShortcutRecorder* up = h->controller->upShortcutCtrl;
    ShortcutRecorder* down = h->controller->downShortcutCtrl;
    // Counted before the change so that notices from the start do not get into the comparison.
    const std::size_t noticesBefore = h->notices->notices.size();
    portal->hold();
    recordOn(up, record('k', control));
    // Only up was recorded, but both shortcuts were in the request that got no answer, so both
    // recorders must stop waiting.
    ASSERT_TRUE(QTest::qWaitFor([&] { return up->isUnavailable() && down->isUnavailable(); }, answerTimeoutMs))
        << "the recorders still wait";
    EXPECT_EQ(portalRegistry->state(), PortalHotKeyRegistry::State::Idle);
    EXPECT_EQ(up->findChild<QLabel*>(QStringLiteral("note"))->text(), QStringLiteral("The desktop did not answer."));
    std::vector<QString> summaries;
    for (std::size_t i = noticesBefore; i < h->notices->notices.size(); ++i)
        summaries.push_back(h->notices->notices[i].summary);
    // Exactly one notice per shortcut, up before down. Comparing whole lists catches a repeated
    // notice as well as a missing one.
    EXPECT_EQ(summaries, (std::vector<QString> { QStringLiteral("Solvane cannot use the shortcut Ctrl+K"),
                                                 QStringLiteral("Solvane cannot use the shortcut Ctrl+Alt+↓") }));

    // The answer that comes late is not taken: the session it names was given up.
    portal->release();
    // The late Response is given time to arrive. Without the wait the checks below would pass
    // merely because it was still on its way.
    QTest::qWait(quietMs);
    EXPECT_EQ(portalRegistry->state(), PortalHotKeyRegistry::State::Idle);
    EXPECT_TRUE(portalRegistry->sessionHandle().isEmpty());
    EXPECT_TRUE(up->isUnavailable());

    // A new recording is enough to start over, with no restart of the portal. Down becomes
    // available again too, although nobody touched it, since the new binding covers both.
    recordOn(up, record('j', control));
    ASSERT_TRUE(QTest::qWaitFor([&] { return portalRegistry->state() == PortalHotKeyRegistry::State::Bound; },
                                answerTimeoutMs));
    EXPECT_FALSE(up->isUnavailable());
    EXPECT_FALSE(down->isUnavailable());
    EXPECT_EQ(portalRegistry->sessionHandle(), portal->sessions().back().handle);
    ASSERT_TRUE(activateAndWait(portalRegistry->sessionHandle(), QStringLiteral("SVUpHotKey")));
}

TEST_F(PortalHotKeys, aPortalThatRestartsBindsTheShortcutsAgain)
{
    const QString first = portalRegistry->sessionHandle();
    ShortcutRecorder* up = h->controller->upShortcutCtrl;
    ASSERT_TRUE(up);
    // Destroying the portal takes its name off the bus. While it is gone the recorder shows that
    // it waits, not that the shortcut is unavailable.
    portal.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return portalRegistry->state() == PortalHotKeyRegistry::State::PortalGone; },
                                answerTimeoutMs));
    EXPECT_TRUE(portalRegistry->sessionHandle().isEmpty());
    EXPECT_TRUE(up->isWaiting());

    portal = std::make_unique<FakePortal>(sharedBus().address());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The new portal starts with empty records, so its sessions are checked before back()
            // is called. The caller's unique name has not changed, so only the token can set the
            // new handle apart from the first, and the press on the first handle below relies on
            // that.
            return portalRegistry->state() == PortalHotKeyRegistry::State::Bound && !portal->sessions().empty()
                && portalRegistry->sessionHandle() == portal->sessions().back().handle;
        },
        answerTimeoutMs));
    EXPECT_EQ(portal->bindings().size(), 1u);
    EXPECT_FALSE(up->isWaiting());
    EXPECT_FALSE(up->isUnavailable());
    EXPECT_FALSE(activateAndWait(first, QStringLiteral("SVUpHotKey"), false)) << "the gone portal's session fires";
    ASSERT_TRUE(activateAndWait(portalRegistry->sessionHandle(), QStringLiteral("SVUpHotKey")));
}

TEST_F(PortalHotKeys, aSessionTheDesktopClosesIsMadeAgain)
{
    const QString first = portalRegistry->sessionHandle();
    portal->closeSession(first);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // All three are needed: a second session exists, the registry says it is bound, and it
            // is bound to that session and not still to the one just closed.
            return portal->sessions().size() == 2u && portalRegistry->state() == PortalHotKeyRegistry::State::Bound
                && portalRegistry->sessionHandle() == portal->sessions()[1].handle;
        },
        answerTimeoutMs));
    // Closed by the desktop, it is not closed again.
    EXPECT_TRUE(portal->closed().empty());
    ASSERT_EQ(portal->bindings().size(), 2u);
    EXPECT_EQ(portal->bindings()[1].shortcuts.size(), 2u);
    EXPECT_FALSE(activateAndWait(first, QStringLiteral("SVUpHotKey"), false));
    ASSERT_TRUE(activateAndWait(portalRegistry->sessionHandle(), QStringLiteral("SVDownHotKey")));
}

struct TriggerCase {
    const char* name;
    KeyCombo combo;
    const char* trigger;
};

// The modifiers come out as CTRL, ALT, SHIFT, LOGO whatever order they are given in; 0x1b00 has
// four bits set and yields all four. Letters keep their lower case even with SHIFT, a comma is
// spelled by name, and a key without modifiers gets no plus sign in front.
const TriggerCase triggerCases[] = {
    { "arrowWithControlAlt", { upArrow, HotKeyModifier::Control | HotKeyModifier::Alt }, "CTRL+ALT+Up" },
    { "letterWithSuperShift", { 'a', HotKeyModifier::Super | HotKeyModifier::Shift }, "SHIFT+LOGO+a" },
    { "allFour", { 'z', 0x1b00 }, "CTRL+ALT+SHIFT+LOGO+z" },
    { "digit", { '1', HotKeyModifier::Control }, "CTRL+1" },
    { "punctuationByName", { ',', HotKeyModifier::Alt }, "ALT+comma" },
    { "functionKeyAlone", { 0xffc2, 0 }, "F5" },
    { "brightnessKey", { 0x1008ff02, 0 }, "XF86MonBrightnessUp" },
};

struct Triggers : testing::TestWithParam<TriggerCase> {};

TEST_P(Triggers, spellTheKeysymNameAfterTheModifiers)
{
    EXPECT_EQ(PortalHotKeyRegistry::preferredTrigger(GetParam().combo), QString::fromLatin1(GetParam().trigger));
}

INSTANTIATE_TEST_SUITE_P(PortalHotKeys, Triggers, testing::ValuesIn(triggerCases), CaseName());

// A start whose portal never answers comes up without it: the probe says NoAnswer at its bound,
// and the session's other answers are there at once.
struct OfferCase {
    const char* name;
    bool xwayland;
    enum { None, Answering, Silent } portal;
    SessionProbe::Offer offer;
};

// With xwayland false the result is NotOffered even beside a portal that would answer. A missing
// portal is NotOffered too, as the bus reports at once that nobody owns the name; NoAnswer is kept
// for one that takes the call and stays silent.
const OfferCase offerCases[] = {
    { "x11SessionNeverAsks", false, OfferCase::Answering, SessionProbe::Offer::NotOffered },
    { "noPortal", true, OfferCase::None, SessionProbe::Offer::NotOffered },
    { "answeringPortal", true, OfferCase::Answering, SessionProbe::Offer::Offered },
    { "silentPortal", true, OfferCase::Silent, SessionProbe::Offer::NoAnswer },
};

struct PortalOffer : testing::TestWithParam<OfferCase> {};

TEST_P(PortalOffer, isAnsweredWithoutWaitingOnThePortal)
{
    const OfferCase& c = GetParam();
    ASSERT_TRUE(sharedBus().error().isEmpty()) << sharedBus().error().toStdString();
    std::unique_ptr<FakePortal> portal;
    if (c.portal != OfferCase::None) {
        portal = std::make_unique<FakePortal>(sharedBus().address());
        if (c.portal == OfferCase::Silent)
            portal->silence();
    }
    const auto bound = std::chrono::milliseconds(300);
    QElapsedTimer made;
    made.start();
    SessionProbe probe({ c.xwayland, true }, newClient(), { bound, bound });
    // The constructor must return before the bound has passed, also with the silent portal, so the
    // query cannot be a blocking one. The two answers below it are there at once, while the
    // portal's is still waited for.
    EXPECT_LT(made.elapsed(), bound.count()) << "the probe waited for the portal";
    EXPECT_EQ(probe.xwayland(), c.xwayland);
    EXPECT_EQ(probe.layerShell(), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.globalShortcuts() != SessionProbe::Offer::Asking; },
                                answerTimeoutMs));
    EXPECT_EQ(probe.globalShortcuts(), c.offer);
}

INSTANTIATE_TEST_SUITE_P(PortalOffer, PortalOffer, testing::ValuesIn(offerCases), CaseName());

// NotOffered is not final: the probe has to notice a portal whose name appears on the bus later.
// The signal is connected only after the first answer, so that answer is not counted, and the
// count is a minimum so that steps in between are allowed.
TEST(PortalOfferLater, aPortalThatComesAfterTheStartIsTaken)
{
    ASSERT_TRUE(sharedBus().error().isEmpty()) << sharedBus().error().toStdString();
    SessionProbe probe({ true, false }, newClient(), { std::chrono::milliseconds(300), std::chrono::milliseconds(300) });
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.globalShortcuts() == SessionProbe::Offer::NotOffered; },
                                answerTimeoutMs));
    int changes = 0;
    QObject::connect(&probe, &SessionProbe::globalShortcutsChanged, [&] { ++changes; });
    FakePortal portal(sharedBus().address());
    EXPECT_TRUE(QTest::qWaitFor([&] { return probe.globalShortcuts() == SessionProbe::Offer::Offered; },
                                answerTimeoutMs));
    EXPECT_GE(changes, 1);
}

// A portal that says it offers global shortcuts and then cannot hold any (KDE's backend outside
// Plasma fails every session) gives the hot keys to the X11 grabs of the session, and says why
// once; a user's no, or one shortcut left out, keeps the portal.
struct GiveUpCase {
    const char* name;
    FakePortal::SessionFailure sessionFailure;
    uint bindResponse;
    QStringList withheld;
    bool fallsBack;
};

// A binding with code 0 that grants neither shortcut counts as a failure, while one that grants a
// single shortcut does not. Code 1 keeps the portal although it leaves both shortcuts unconfirmed.
const GiveUpCase giveUpCases[] = {
    { "sessionFailsWithAnError", FakePortal::SessionFailure::error, 0, {}, true },
    { "sessionFailsWithAResponse", FakePortal::SessionFailure::response, 0, {}, true },
    { "bindingFails", FakePortal::SessionFailure::none, 2, {}, true },
    { "bindsNothing", FakePortal::SessionFailure::none, 0, { QStringLiteral("SVUpHotKey"), QStringLiteral("SVDownHotKey") },
      true },
    { "userSaysNo", FakePortal::SessionFailure::none, 1, {}, false },
    { "oneLeftOut", FakePortal::SessionFailure::none, 0, { QStringLiteral("SVDownHotKey") }, false },
};

struct PortalGiveUp : testing::TestWithParam<GiveUpCase> {};

TEST_P(PortalGiveUp, handsTheHotKeysToX11)
{
    const GiveUpCase& c = GetParam();
    ASSERT_TRUE(sharedBus().error().isEmpty()) << sharedBus().error().toStdString();
    FakePortal portal(sharedBus().address());
    // The failures are set before any registry uses this portal, so its very first session or
    // binding meets them.
    portal.failSessions(c.sessionFailure);
    portal.answerBindings(c.bindResponse, c.withheld);
    // X11 grabs without a display: every one fails, as taken, which tells them from the portal's.
    SessionHotKeyRegistry session(std::make_shared<X11HotKeyRegistry>("no-such-display"));
    QStringList reasons;
    QObject::connect(&session, &SessionHotKeyRegistry::desktopGaveUp, [&](const QString& reason) { reasons << reason; });
    HotKey up(QStringLiteral("SVUpHotKey"), { upArrow, HotKeyModifier::Control | HotKeyModifier::Alt });
    HotKey down(QStringLiteral("SVDownHotKey"), { downArrow, HotKeyModifier::Control | HotKeyModifier::Alt });
    // True although no grab can succeed without a display: the return value does not say whether
    // the key works, its state does. Both are registered before the portal is brought in, so
    // usePortal() has to take over hot keys that already exist.
    ASSERT_TRUE(session.registerHotKey(&up));
    ASSERT_TRUE(session.registerHotKey(&down));
    session.usePortal(std::make_unique<PortalHotKeyRegistry>(newClient()));
    // A failed CreateSession leaves nothing in sessions(), so in those cases the second half lets
    // the wait pass at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !portal.sessions().empty() || c.sessionFailure != FakePortal::SessionFailure::none; },
                                answerTimeoutMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return up.state() != HotKeyState::Waiting && down.state() != HotKeyState::Waiting; },
                                answerTimeoutMs));
    if (c.fallsBack) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !session.usesDesktop(); }, answerTimeoutMs)) << "the portal kept them";
        EXPECT_EQ(up.state(), HotKeyState::Taken);
        EXPECT_EQ(down.state(), HotKeyState::Taken);
        // Two hot keys change hands, but the reason is told a single time.
        EXPECT_EQ(reasons.size(), 1);
    } else {
        // Staying with the portal is something that does not happen, so a late change to X11 gets
        // time to show before the checks.
        QTest::qWait(quietMs);
        EXPECT_TRUE(session.usesDesktop());
        EXPECT_TRUE(reasons.isEmpty());
        // An empty withheld list means the user's no, which leaves up unconfirmed. In the other
        // case here only down was left out, so up is active. Down is unconfirmed either way.
        EXPECT_EQ(up.state(), c.withheld.isEmpty() ? HotKeyState::NotConfirmed : HotKeyState::Active);
        EXPECT_EQ(down.state(), HotKeyState::NotConfirmed);
    }
    // The hot keys are declared after the session and so are destroyed before it. Taking them out
    // first keeps it from holding pointers to dead objects.
    session.unregisterHotKey(&up);
    session.unregisterHotKey(&down);
}

INSTANTIATE_TEST_SUITE_P(PortalGiveUp, PortalGiveUp, testing::ValuesIn(giveUpCases), CaseName());

// The note under the recorders: there only where the registry misses keys of other windows, also
// when the registry that holds the hot keys changes after the settings window was made.
TEST(ShortcutReachNote, isShownOnlyWhereTheRegistryMissesOtherWindows)
{
    for (const bool everyWindow : { true, false }) {
        auto registry = std::make_unique<FakeHotKeyRegistry>();
        registry->everyWindow = everyWindow;
        // Kept because the registry moves into the harness, while the test changes its reach later
        // on.
        FakeHotKeyRegistry* fake = registry.get();
        ControllerHarness& h = ControllerHarness::create(
            ControllerHarness::onePanel(0.5f), { { QStringLiteral("upShortcut"), record(upArrow, control | alt) } },
            std::move(registry));
        h.start();
        const auto* note = h.controller->settingsWindow->findChild<QLabel*>(QStringLiteral("shortcutReachNote"));
        ASSERT_TRUE(note);
        // isHidden() tells the note's own state even when the settings window is not on screen.
        // isVisible() would be false in both passes then.
        EXPECT_EQ(note->isHidden(), everyWindow);
        EXPECT_TRUE(note->text().contains(QStringLiteral("solvanectl up")));
        EXPECT_TRUE(note->text().contains(QStringLiteral("solvanectl down")));

        // Another holder takes the hot keys over, and tells their states anew.
        fake->everyWindow = !everyWindow;
        HotKey* up = fake->find(QStringLiteral("SVUpHotKey"));
        ASSERT_TRUE(up);
        // Changing the field tells nobody, so the note can follow only when a hot key's state
        // changes. Two different states are set in turn, so at least one of them is a real change
        // whatever the state was before.
        up->setState(HotKeyState::Waiting);
        up->setState(HotKeyState::Active);
        EXPECT_EQ(note->isHidden(), !everyWindow);
    }
}

} // namespace
