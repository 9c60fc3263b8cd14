// The whole program's global hot keys on a Wayland session through the real desktop portal:
// xdg-desktop-portal 1.16 with KDE's backend on KWin 5.27, run by with-kwin.sh --portal. The
// program, on XWayland, binds the recorded combinations through
// org.freedesktop.portal.GlobalShortcuts; KDE's backend keeps them in KWin's kglobalaccel, which
// fires them on a key press in any window, or when asked to (invokeShortcut), and the portal
// tells the program.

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

// evdev codes of the keys KWin's fake keyboard presses.
const QString controlAltUp = QStringLiteral("keys 29 56 103");
const QString controlAltDown = QStringLiteral("keys 29 56 108");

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

// The path of kglobalaccel's component that holds both of the program's shortcuts; empty when
// there is none. The portal names the component, so it is found by what it holds.
QString programComponent()
{
    const QDBusMessage reply = call(kglobalaccel, QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"),
        QStringLiteral("allComponents"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const auto paths = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().constFirst());
    for (const QDBusObjectPath& path : paths) {
        const QList<ShortcutInfo> infos = shortcutInfos(path.path());
        if (shortcutNamed(infos, upIdentifier) && shortcutNamed(infos, downIdentifier))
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
        const QString configDir = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Solvane");
        ASSERT_TRUE(QDir().mkpath(configDir));
        QFile preferences(configDir + QStringLiteral("/Solvane.conf"));
        ASSERT_TRUE(preferences.open(QIODevice::WriteOnly | QIODevice::Truncate));
        preferences.write("[General]\n"
                          "lastBrightness=0.5\n"
                          "[upShortcut]\n"
                          "keyCode=65362\n"
                          "modifierFlags=786432\n"
                          "[downShortcut]\n"
                          "keyCode=65364\n"
                          "modifierFlags=786432\n");
        preferences.close();

        ASSERT_TRUE(answers.listening) << "cannot listen to the portal's answers";
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(SOLVANE_BINARY), QStringList());
        ASSERT_TRUE(program.waitForStarted(5000));
        ASSERT_TRUE(ds::waitFor([] { return level() == 0.5f; })) << "the program does not answer at 0.5";
        ASSERT_TRUE(ds::waitFor([&] { return !(component = programComponent()).isEmpty(); }))
            << "kglobalaccel holds no component with both shortcuts";
        // A component of an earlier run stays, its shortcuts inactive, until the portal binds
        // them anew.
        ASSERT_TRUE(ds::waitFor([&] { return answers.successes > 0; })) << "the portal did not bind the shortcuts";
    }

    void TearDown() override
    {
        program.terminate();
        if (!program.waitForFinished(5000)) {
            program.kill();
            program.waitForFinished();
        }
    }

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

} // namespace

#include "test_wayland_portal_hot_keys.moc"
