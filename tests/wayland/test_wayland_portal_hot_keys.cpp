// The whole program's global hot keys on a Wayland session through the real desktop portal:
// xdg-desktop-portal 1.16 with KDE's backend on KWin 5.27, run by with-kwin.sh --portal. The
// program, on XWayland, binds the recorded combinations through
// org.freedesktop.portal.GlobalShortcuts; KDE's backend keeps them in KWin's kglobalaccel, which
// fires them on a key press in any window, or when asked to (invokeShortcut), and the portal
// tells the program. KWin's kglobalaccel lives as long as the session: what it keeps of one run
// is there for the next, as on a desktop where the user starts the program again.

#include "BuildInfo.h"
#include "BusInterface.h"
#include "DesktopSupport.h"
#include "WaylandProbe.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>

namespace ds = DesktopSupport;

namespace {

const QString kglobalaccel = QStringLiteral("org.kde.kglobalaccel");
const QString componentInterface = QStringLiteral("org.kde.kglobalaccel.Component");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString upIdentifier = QStringLiteral("SVUpHotKey");
const QString downIdentifier = QStringLiteral("SVDownHotKey");

// Qt's key codes, as kglobalaccel keeps a shortcut's keys.
constexpr int qtControl = 0x04000000;
constexpr int qtAlt = 0x08000000;
constexpr int qtUp = 0x01000013;
constexpr int qtDown = 0x01000015;
constexpr int qtPageUp = 0x01000016;
constexpr int qtPageDown = 0x01000017;

// evdev codes of the keys KWin's fake keyboard presses.
const QString controlAltUp = QStringLiteral("keys 29 56 103");
const QString controlAltDown = QStringLiteral("keys 29 56 108");
const QString controlAltPageUp = QStringLiteral("keys 29 56 104");
const QString controlAltPageDown = QStringLiteral("keys 29 56 109");

// The preferences of a run at the stored level 0.5 with these two recordings (X keysyms, and
// the modifier flags of Control+Option).
QByteArray preferencesWith(int upKeysym, int downKeysym)
{
    return QStringLiteral("[General]\n"
                          "lastBrightness=0.5\n"
                          "[upShortcut]\n"
                          "keyCode=%1\n"
                          "modifierFlags=786432\n"
                          "[downShortcut]\n"
                          "keyCode=%2\n"
                          "modifierFlags=786432\n")
        .arg(upKeysym)
        .arg(downKeysym)
        .toUtf8();
}
constexpr int upKeysym = 0xff52;
constexpr int downKeysym = 0xff54;
constexpr int pageUpKeysym = 0xff55;

// Whether an X client on the session's XWayland display has the whole keyboard grabbed, as the
// settings window's recorder does while it records: a grab of our own is refused then.
bool keyboardGrabbedElsewhere()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    bool grabbed = false;
    if (!xcb_connection_has_error(connection)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(connection,
            xcb_grab_keyboard(connection, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        grabbed = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        std::free(reply);
    }
    // Our grab, if we got it, ends with the connection.
    xcb_disconnect(connection);
    return grabbed;
}

// Runs xdotool on the session's XWayland display, where the settings window is; its output.
std::optional<QString> xdotool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QDBusMessage call(const QString& service, const QString& path, const QString& interface, const QString& method,
    const QList<QVariant>& arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    message.setAutoStartService(false);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
}

// The program's level through its bus interface; nothing when it does not answer.
std::optional<float> level()
{
    const QDBusMessage reply = call(QString::fromLatin1(MainAppBundleIdentifier),
        QString::fromLatin1(ScriptingObjectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"), { QString::fromLatin1(ScriptingInterfaceName), QStringLiteral("Level") });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    bool ok = false;
    const double value = reply.arguments().constFirst().value<QDBusVariant>().variant().toDouble(&ok);
    return ok ? std::optional<float>(static_cast<float>(value)) : std::nullopt;
}

// One shortcut as kglobalaccel describes it (its KGlobalShortcutInfo, a(ssssssaiai)).
struct ShortcutInfo {
    QString name;
    QString friendlyName;
    QList<int> keys;
};

std::ostream& operator<<(std::ostream& out, const ShortcutInfo& info)
{
    out << '{' << qPrintable(info.name) << " \"" << qPrintable(info.friendlyName) << "\" keys";
    for (const int key : info.keys)
        out << ' ' << std::hex << key << std::dec;
    return out << '}';
}

QList<ShortcutInfo> shortcutInfos(const QString& component)
{
    const QDBusMessage reply = call(kglobalaccel, component, componentInterface, QStringLiteral("allShortcutInfos"));
    QList<ShortcutInfo> infos;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return infos;
    const auto argument = reply.arguments().constFirst().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        ShortcutInfo info;
        QString context, contextName, componentName, componentFriendlyName;
        QList<int> defaultKeys;
        argument.beginStructure();
        argument >> info.name >> info.friendlyName >> componentName >> componentFriendlyName >> context
            >> contextName >> info.keys >> defaultKeys;
        argument.endStructure();
        infos.append(info);
    }
    argument.endArray();
    return infos;
}

std::optional<ShortcutInfo> shortcutNamed(const QList<ShortcutInfo>& infos, const QString& name)
{
    for (const ShortcutInfo& info : infos)
        if (info.name == name)
            return info;
    return std::nullopt;
}

bool isActive(const QString& component)
{
    const QDBusMessage reply = call(kglobalaccel, component, componentInterface, QStringLiteral("isActive"));
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && reply.arguments().constFirst().toBool();
}

// The path of kglobalaccel's active component that holds both of the program's shortcuts; empty
// when there is none. The portal names the component, so it is found by what it holds.
QString programComponent()
{
    const QDBusMessage reply = call(kglobalaccel, QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"),
        QStringLiteral("allComponents"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().constFirst());
    for (const QDBusObjectPath& path : paths) {
        const QList<ShortcutInfo> infos = shortcutInfos(path.path());
        if (shortcutNamed(infos, upIdentifier) && shortcutNamed(infos, downIdentifier) && isActive(path.path()))
            return path.path();
    }
    return {};
}

// The portal's answers to BindShortcuts, to whomever they go: the test listens in (the session
// bus lets it). The portal sends the program its answer before any Activated signal, so a
// shortcut fired after the answer was seen reaches a program that knows its session.
class BindAnswers : public QObject {
    Q_OBJECT

public:
    BindAnswers()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        listening = bus.connect(QString(), QString(), requestInterface, QStringLiteral("Response"), this,
                        SLOT(answered(uint, QVariantMap)))
            && call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                   QStringLiteral("org.freedesktop.DBus"), QStringLiteral("AddMatch"),
                   { QStringLiteral("type='signal',interface='%1',member='Response',eavesdrop='true'").arg(requestInterface) })
                   .type()
                == QDBusMessage::ReplyMessage;
    }

    bool listening = false;
    int successes = 0;

private Q_SLOTS:
    // CreateSession's answer names the session; BindShortcuts' does not.
    void answered(uint response, const QVariantMap& results)
    {
        if (response == 0 && results.contains(QStringLiteral("shortcuts"))
            && !results.contains(QStringLiteral("session_handle")))
            ++successes;
    }
};

// The program at the stored level 0.5 with Control+Option+Up and Control+Option+Down recorded,
// its shortcuts bound through the portal.
class PortalHotKeys : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qgetenv("SOLVANE_TEST_COMPOSITOR"), QByteArray("kwin")) << "needs the session of with-kwin.sh --portal";
        ASSERT_EQ(call(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                      { QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), QStringLiteral("version") })
                      .type(),
            QDBusMessage::ReplyMessage)
            << "the session's portal offers no global shortcuts: run under with-kwin.sh --portal";
        ASSERT_TRUE(answers.listening) << "cannot listen to the portal's answers";
        ASSERT_NO_FATAL_FAILURE(start(preferencesWith(upKeysym, downKeysym)));
    }

    // Starts the program with `preferences` and waits until the portal bound its shortcuts.
    void start(const QByteArray& preferences)
    {
        const QString configDir = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Solvane");
        ASSERT_TRUE(QDir().mkpath(configDir));
        QFile file(configDir + QStringLiteral("/Solvane.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(preferences);
        file.close();

        const int bound = answers.successes;
        component.clear();
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(SOLVANE_BINARY), QStringList());
        ASSERT_TRUE(program.waitForStarted(5000));
        ASSERT_TRUE(ds::waitFor([] { return level() == 0.5f; })) << "the program does not answer at 0.5";
        ASSERT_TRUE(waitForBinding(bound));
    }

    // Waits for a binding after the `before`th and for the component that holds it.
    testing::AssertionResult waitForBinding(int before)
    {
        if (!ds::waitFor([&] { return answers.successes > before; }))
            return testing::AssertionFailure() << "the portal did not bind the shortcuts";
        if (!ds::waitFor([&] { return !(component = programComponent()).isEmpty(); }))
            return testing::AssertionFailure() << "kglobalaccel holds no active component with both shortcuts";
        return testing::AssertionSuccess();
    }

    void stop()
    {
        program.terminate();
        if (!program.waitForFinished(5000)) {
            program.kill();
            program.waitForFinished();
        }
    }

    // The keys kglobalaccel gives the program's shortcut `identifier` now.
    QList<int> keysOf(const QString& identifier) const
    {
        const std::optional<ShortcutInfo> info = shortcutNamed(shortcutInfos(component), identifier);
        return info ? info->keys : QList<int>();
    }

    // Types the combinations (probe commands) in a Wayland window at the level 0.5: `up` steps it
    // up a tenth, `down` back, and `replaced`, no longer recorded, changes nothing.
    static void expectTypedSteps(const QString& up, const QString& down, const QString& replaced)
    {
        WaylandProbe window(QStringLiteral("wayland probe"));
        ASSERT_TRUE(window.waitForLine(QStringLiteral("ready"))) << "the Wayland window did not come up";
        ASSERT_TRUE(window.waitForLine(QStringLiteral("enter"))) << "the Wayland window did not get the keyboard";
        const auto type = [&](const QString& keys) {
            window.send(keys);
            return window.waitForLine(QStringLiteral("typed")).has_value();
        };
        ASSERT_TRUE(type(up)) << qPrintable(up);
        EXPECT_TRUE(reaches(0.6f)) << qPrintable(up);
        ASSERT_TRUE(type(down)) << qPrintable(down);
        EXPECT_TRUE(reaches(0.5f)) << qPrintable(down);
        ASSERT_TRUE(type(replaced)) << qPrintable(replaced);
        ds::processEventsFor(ds::negativeWait);
        EXPECT_EQ(level(), 0.5f) << qPrintable(replaced) << " is no longer recorded, and still steps";
    }

    void TearDown() override { stop(); }

    static testing::AssertionResult reaches(float expected)
    {
        if (ds::waitFor([&] { return level() == expected; }))
            return testing::AssertionSuccess();
        const std::optional<float> now = level();
        return testing::AssertionFailure() << "the level reads " << (now ? *now : -1.0f) << ", not " << expected;
    }

    void invoke(const QString& identifier)
    {
        const QDBusMessage reply = call(kglobalaccel, component, componentInterface, QStringLiteral("invokeShortcut"),
            { identifier });
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << qPrintable(reply.errorMessage());
    }

    BindAnswers answers;
    QProcess program;
    QString component;
};

TEST_F(PortalHotKeys, theShortcutsLandInKGlobalAccelWithTheirDescriptionsAndCombinations)
{
    const QList<ShortcutInfo> infos = shortcutInfos(component);
    const std::optional<ShortcutInfo> up = shortcutNamed(infos, upIdentifier);
    const std::optional<ShortcutInfo> down = shortcutNamed(infos, downIdentifier);
    ASSERT_TRUE(up && down);
    EXPECT_EQ(up->friendlyName, QStringLiteral("Brighter")) << *up;
    EXPECT_EQ(up->keys, QList<int>({ qtControl | qtAlt | qtUp })) << *up;
    EXPECT_EQ(down->friendlyName, QStringLiteral("Darker")) << *down;
    EXPECT_EQ(down->keys, QList<int>({ qtControl | qtAlt | qtDown })) << *down;
}

TEST_F(PortalHotKeys, invokedShortcutsStepTheLevelByATenth)
{
    ASSERT_NO_FATAL_FAILURE(invoke(upIdentifier));
    EXPECT_TRUE(reaches(0.6f)) << "up";
    ASSERT_NO_FATAL_FAILURE(invoke(downIdentifier));
    EXPECT_TRUE(reaches(0.5f)) << "down";
    ASSERT_NO_FATAL_FAILURE(invoke(downIdentifier));
    EXPECT_TRUE(reaches(0.4f)) << "down again";
}

// Typed while a Wayland window of another program has the keyboard: X11 grabs never see these.
TEST_F(PortalHotKeys, theRecordedCombinationsStepTheLevelFromAWaylandWindow)
{
    WaylandProbe window(QStringLiteral("wayland probe"));
    ASSERT_TRUE(window.waitForLine(QStringLiteral("ready"))) << "the Wayland window did not come up";
    ASSERT_TRUE(window.waitForLine(QStringLiteral("enter"))) << "the Wayland window did not get the keyboard";
    window.send(controlAltUp);
    ASSERT_TRUE(window.waitForLine(QStringLiteral("typed")));
    EXPECT_TRUE(reaches(0.6f)) << "Control+Alt+Up";
    window.send(controlAltDown);
    ASSERT_TRUE(window.waitForLine(QStringLiteral("typed")));
    EXPECT_TRUE(reaches(0.5f)) << "Control+Alt+Down";
    window.send(controlAltDown);
    ASSERT_TRUE(window.waitForLine(QStringLiteral("typed")));
    EXPECT_TRUE(reaches(0.4f)) << "Control+Alt+Down again";
}

// The settings window records a new Darker shortcut while the program runs: the program binds
// both through a new session, and the unchanged Brighter keeps its keys.
TEST_F(PortalHotKeys, aRecordingChangedInTheSettingsWindowFiresBesideTheUnchangedOne)
{
    const QString started = component;
    ASSERT_EQ(call(QString::fromLatin1(MainAppBundleIdentifier), QString::fromLatin1(ScriptingObjectPath),
                  QString::fromLatin1(ScriptingInterfaceName), QStringLiteral("ShowSettings"))
                  .type(),
        QDBusMessage::ReplyMessage);
    std::optional<QString> settings;
    ASSERT_TRUE(ds::waitFor([&] {
        return (settings = xdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Solvane Settings$") }))
            && !settings->isEmpty();
    })) << "no settings window";
    settings = settings->section(QLatin1Char('\n'), 0, 0);
    // KWin places the window once it manages it, and then gives it the keyboard.
    ASSERT_TRUE(ds::waitFor([&] { return xdotool({ QStringLiteral("getactivewindow") }) == settings; }))
        << "the settings window did not become active";
    // The middle of the Darker recorder's field, from the window's top-left corner.
    const int bound = answers.successes;
    ASSERT_TRUE(xdotool({ QStringLiteral("mousemove"), QStringLiteral("--window"), *settings, QStringLiteral("150"),
        QStringLiteral("80"), QStringLiteral("click"), QStringLiteral("1") }));
    ASSERT_TRUE(ds::waitFor(keyboardGrabbedElsewhere)) << "the click started no recording";
    ASSERT_TRUE(xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+Page_Down") }));
    ASSERT_TRUE(ds::waitFor([] { return !keyboardGrabbedElsewhere(); })) << "the recording did not end";
    ASSERT_TRUE(waitForBinding(bound));
    ASSERT_NE(component, started) << "the change made no new session";
    EXPECT_EQ(keysOf(upIdentifier), QList<int>({ qtControl | qtAlt | qtUp }));
    EXPECT_EQ(keysOf(downIdentifier), QList<int>({ qtControl | qtAlt | qtPageDown }));

    ASSERT_NO_FATAL_FAILURE(invoke(upIdentifier));
    EXPECT_TRUE(reaches(0.6f)) << "Brighter invoked";
    ASSERT_NO_FATAL_FAILURE(invoke(downIdentifier));
    EXPECT_TRUE(reaches(0.5f)) << "Darker invoked";

    expectTypedSteps(controlAltUp, controlAltPageDown, controlAltDown);
}

// A later run with other recordings than an earlier one: the recorded keys fire, not those
// kglobalaccel kept from the earlier run.
TEST_F(PortalHotKeys, aLaterRunFiresItsOwnRecordingsNotThoseOfAnEarlierRun)
{
    stop();
    ASSERT_NO_FATAL_FAILURE(start(preferencesWith(pageUpKeysym, downKeysym)));
    EXPECT_EQ(keysOf(upIdentifier), QList<int>({ qtControl | qtAlt | qtPageUp }));
    EXPECT_EQ(keysOf(downIdentifier), QList<int>({ qtControl | qtAlt | qtDown }));

    expectTypedSteps(controlAltPageUp, controlAltDown, controlAltUp);
}

} // namespace

#include "test_wayland_portal_hot_keys.moc"
