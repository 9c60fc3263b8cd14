// The program's interface on the session bus and solvanectl, its command-line tool: the whole
// program on the test desktop with its private session bus, the fake backlight of
// backlight.umockdev under the real /sys paths (run by with-desktop.sh under umockdev-run).
#include "BuildInfo.h"
#include "BusInterface.h"
#include "DesktopSupport.h"
#include "ProgramDriver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QImage>
#include <QObject>
#include <QProcess>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace DesktopSupport;
using namespace ProgramDriver;

namespace {

const QString busName = QString::fromLatin1(MainAppBundleIdentifier);
const QString objectPath = QString::fromLatin1(ScriptingObjectPath);
const QString ours = QString::fromLatin1(ScriptingInterfaceName);
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString settingsTitle = QStringLiteral("Solvane Settings");
const std::string badLevel = "solvanectl: the level must be a number from 0 to 2, or a percentage from 0% to 100%\n";
const std::string notRunning = "solvanectl: Solvane is not running\n";
constexpr float startLevel = 1.234f;

std::uint32_t bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

QDBusMessage callSolvane(const QString& interface, const QString& member, const QList<QVariant>& arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(busName, objectPath, interface, member);
    message.setArguments(arguments);
    message.setAutoStartService(false);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
}

// Level through org.freedesktop.DBus.Properties.Get; nothing when the call fails or is no double.
std::optional<double> busLevel()
{
    const QDBusMessage reply = callSolvane(properties, QStringLiteral("Get"), { ours, QStringLiteral("Level") });
    if (reply.type() != QDBusMessage::ReplyMessage)
        return std::nullopt;
    const QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::Double)
        return std::nullopt;
    return value.toDouble();
}

QDBusMessage setBusLevel(const QVariant& value)
{
    return callSolvane(
        properties, QStringLiteral("Set"), { ours, QStringLiteral("Level"), QVariant::fromValue(QDBusVariant(value)) });
}

struct Finished {
    int status = -1; // -1: did not end in time, or crashed
    std::string out;
    std::string err;
};

// Runs the solvanectl of the build with `arguments` to its end.
Finished solvanectl(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(SOLVANECTL), arguments);
    Finished f;
    if (!waitFor([&] { return process.state() == QProcess::NotRunning; })
        || process.exitStatus() != QProcess::NormalExit)
        return f;
    f.status = process.exitCode();
    f.out = process.readAllStandardOutput().toStdString();
    f.err = process.readAllStandardError().toStdString();
    return f;
}

std::ostream& operator<<(std::ostream& out, const Finished& f)
{
    return out << "status " << f.status << ", out \"" << f.out << "\", err \"" << f.err << "\"";
}

// The raw panel value the program writes for `level`: the backlight's value above 1.0, the
// fixed low value of the overlay range, the lowest lit step (1 %) in the dark range.
int rawFor(float level)
{
    if (level > 1.0f)
        return panelRaw(level);
    return level > 0.01f ? 16 : 3;
}

// Every PropertiesChanged of the program's object: the interface named and its Level, if any.
class ChangeListener final : public QObject {
    Q_OBJECT

public:
    struct Change {
        QString interface;
        std::optional<double> level;
        QStringList invalidated;
    };

    bool subscribe()
    {
        return QDBusConnection::sessionBus().connect(busName, objectPath, properties,
            QStringLiteral("PropertiesChanged"), this, SLOT(changed(QString, QVariantMap, QStringList)));
    }
    ~ChangeListener() override
    {
        QDBusConnection::sessionBus().disconnect(busName, objectPath, properties, QStringLiteral("PropertiesChanged"),
            this, SLOT(changed(QString, QVariantMap, QStringList)));
    }

    std::vector<Change> changes;

    // Waits for a change of Level to `level`, exactly as a double.
    testing::AssertionResult sawLevel(double level)
    {
        const auto seen = [&] {
            for (const Change& c : changes)
                if (c.interface == ours && c.level
                    && std::bit_cast<std::uint64_t>(*c.level) == std::bit_cast<std::uint64_t>(level))
                    return true;
            return false;
        };
        if (waitFor(seen))
            return testing::AssertionSuccess();
        auto failure = testing::AssertionFailure() << "no PropertiesChanged for Level " << level << "; seen:";
        for (const Change& c : changes)
            failure << " {" << qPrintable(c.interface) << " " << c.level.value_or(std::nan("")) << "}";
        return failure;
    }

private slots:
    void changed(const QString& interface, const QVariantMap& changed, const QStringList& invalidated)
    {
        Change c { interface, std::nullopt, invalidated };
        const QVariant level = changed.value(QStringLiteral("Level"));
        if (level.typeId() == QMetaType::Double)
            c.level = level.toDouble();
        changes.push_back(c);
    }
};

class Scripting : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(writeDevice(10)) << "the fake backlight is not there: run under umockdev-run";
        ASSERT_TRUE(writeStoredLevel(startLevel));
        ASSERT_TRUE(listener.subscribe());
        ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
        ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); })) << "the tray icon did not appear";
        ASSERT_TRUE(levelIs(startLevel));
        // The watcher, running before the first level is applied, takes the program's first
        // write for an outside change too and applies the same level once more; the tests begin
        // after that.
        letTheWatcherLook();
        listener.changes.clear();
    }
    void TearDown() override { program.stop(); }

    // Waits until the program has applied `level`: in the preferences file, on the panel and as
    // the bus reads it, bit for bit.
    static testing::AssertionResult levelIs(float level)
    {
        const auto applied = [&] {
            const auto read = busLevel();
            return bits(storedLevel()) == bits(level) && deviceRaw() == rawFor(level) && read
                && std::bit_cast<std::uint64_t>(*read) == std::bit_cast<std::uint64_t>(static_cast<double>(level));
        };
        if (waitFor(applied))
            return testing::AssertionSuccess();
        const auto read = busLevel();
        return testing::AssertionFailure()
            << "expected " << level << " (raw " << rawFor(level) << "): stored " << storedLevel() << ", raw "
            << deviceRaw() << ", on the bus " << read.value_or(std::nan(""));
    }

    // WORKAROUND: the watcher takes the program's own backlight writes for outside changes and
    // hands the level it read back to the main thread; a change applied between its read and
    // that hand-over is undone (seen as 1.75, 1.25, 1.75 among the PropertiesChanged). It looks
    // at the panel at least once a second, so a change made more than a second after the last
    // is safe from it.
    static void letTheWatcherLook() { processEventsFor(1100ms); }

    // Nothing changes for a short while: level, panel, no PropertiesChanged.
    void expectUnchanged(float level, const std::string& what)
    {
        processEventsFor(negativeWait);
        EXPECT_EQ(bits(storedLevel()), bits(level)) << what;
        EXPECT_EQ(deviceRaw(), rawFor(level)) << what;
        EXPECT_TRUE(listener.changes.empty()) << what << " sent PropertiesChanged";
    }

    Program program;
    ChangeListener listener;
};

TEST_F(Scripting, levelWrittenThroughTheBusAndSolvanectlIsApplied)
{
    struct Case {
        const char* how; // "bus" or "ctl"
        QVariant busValue;
        const char* ctlArgument;
        float applied;
    };
    const Case cases[] = {
        { "bus", 1.75, nullptr, 1.75f },
        { "ctl", {}, "1.25", 1.25f },
        // Percentages of the whole scale: 45% is 0.9, in the overlay range.
        { "ctl", {}, "45%", 0.9f },
        { "ctl", {}, "100%", 2.0f },
        { "ctl", {}, "0", 0.0f },
        { "bus", 0.5, nullptr, 0.5f },
        // Out of range on the bus is limited to the slider's range.
        { "bus", 7.5, nullptr, 2.0f },
        { "bus", -3.0, nullptr, 0.0f },
        { "ctl", {}, "1.6", 1.6f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + (c.ctlArgument ? c.ctlArgument : c.busValue.toString().toStdString()));
        if (QLatin1String(c.how) == QLatin1String("bus")) {
            const QDBusMessage reply = setBusLevel(c.busValue);
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << qPrintable(reply.errorMessage());
        } else {
            const Finished f = solvanectl({ QStringLiteral("set"), QString::fromLatin1(c.ctlArgument) });
            EXPECT_EQ(f.status, 0) << f;
            EXPECT_EQ(f.out, std::string()) << f;
            EXPECT_EQ(f.err, std::string()) << f;
        }
        EXPECT_TRUE(levelIs(c.applied));
        EXPECT_TRUE(listener.sawLevel(static_cast<double>(c.applied)));
        letTheWatcherLook();
    }
}

TEST_F(Scripting, solvanectlGetPrintsUpToThreeDecimals)
{
    const struct {
        double level;
        const char* printed;
    } cases[] = {
        { 1.234, "1.234" },
        { 1.5, "1.5" },
        { 2.0, "2" },
        { 0.0, "0" },
        { 1.23456, "1.235" },
        { 0.9, "0.9" },
        { 0.0104, "0.01" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        ASSERT_EQ(setBusLevel(c.level).type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(levelIs(static_cast<float>(c.level)));
        const Finished f = solvanectl({ QStringLiteral("get") });
        EXPECT_EQ(f.status, 0) << f;
        EXPECT_EQ(f.out, std::string(c.printed) + '\n') << f;
        EXPECT_EQ(f.err, std::string()) << f;
        letTheWatcherLook();
    }
}

// The bus's steps and solvanectl's are the hot keys' own: from 1.234 snapped to 1.2 and a tenth
// added in double precision, narrowed to a float (the sequence of the hot-key test).
TEST_F(Scripting, stepsAreTheHotKeysSteps)
{
    const struct {
        const char* how;
        bool up;
        float applied;
    } steps[] = {
        { "bus", true, 1.30000007f },
        { "ctl", false, 1.19999993f },
        { "bus", false, 1.10000002f },
        { "ctl", true, 1.20000005f },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.how) + (s.up ? " up" : " down"));
        if (QLatin1String(s.how) == QLatin1String("bus")) {
            const QDBusMessage reply = callSolvane(ours, s.up ? QStringLiteral("StepUp") : QStringLiteral("StepDown"));
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << qPrintable(reply.errorMessage());
        } else {
            const Finished f = solvanectl({ s.up ? QStringLiteral("up") : QStringLiteral("down") });
            EXPECT_EQ(f.status, 0) << f;
            EXPECT_EQ(f.out + f.err, std::string()) << f;
        }
        EXPECT_TRUE(levelIs(s.applied));
        EXPECT_TRUE(listener.sawLevel(static_cast<double>(s.applied)));
        letTheWatcherLook();
    }
}

TEST_F(Scripting, invalidLevelsAreRefusedAndChangeNothing)
{
    for (const char* text : { "nan", "3", "abc", "inf", "-0.5", "101%", "2.0001", "%", "" }) {
        SCOPED_TRACE(text);
        const Finished f = solvanectl({ QStringLiteral("set"), QString::fromLatin1(text) });
        EXPECT_EQ(f.status, 1) << f;
        EXPECT_EQ(f.err, badLevel) << f;
        EXPECT_EQ(f.out, std::string()) << f;
        expectUnchanged(startLevel, text);
    }
    const double infinity = std::numeric_limits<double>::infinity();
    for (const double value : { std::numeric_limits<double>::quiet_NaN(), infinity, -infinity }) {
        SCOPED_TRACE(value);
        const QDBusMessage reply = setBusLevel(value);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName(), QString::fromLatin1(InvalidLevelError)) << qPrintable(reply.errorMessage());
        expectUnchanged(startLevel, "a non-finite Set");
    }
    // A level that is no double is no level either.
    const QDBusMessage text = setBusLevel(QStringLiteral("1.5"));
    EXPECT_EQ(text.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    expectUnchanged(startLevel, "a Set of a string");
}

// PropertiesChanged comes for changes from outside the interface too: the watcher adopting a
// change of the panel behind the program's back, and the slider moved in the tray menu.
TEST_F(Scripting, propertiesChangedForTheWatcherAndTheSlider)
{
    ASSERT_TRUE(writeDevice(64));
    const float adopted = 1.0f + 64.0f / 255.0f;
    EXPECT_TRUE(listener.sawLevel(static_cast<double>(adopted)));
    EXPECT_TRUE(levelIs(adopted));
    letTheWatcherLook();

    std::optional<QRect> menu;
    ASSERT_NO_FATAL_FAILURE(openMenuFromTray(&menu));
    processEventsFor(200ms);
    listener.changes.clear();
    ASSERT_TRUE(click(sliderPoint(*menu, 0.25)));
    ASSERT_TRUE(waitFor([] { return storedLevel() <= 1.0f; })) << storedLevel();
    const float moved = storedLevel();
    EXPECT_TRUE(listener.sawLevel(static_cast<double>(moved)));
    EXPECT_TRUE(levelIs(moved));
    ASSERT_NO_FATAL_FAILURE(closeMenu());
    for (const auto& c : listener.changes) {
        EXPECT_EQ(c.interface, ours);
        EXPECT_TRUE(c.invalidated.isEmpty());
    }
}

// Levels set while the menu is closed show on its slider when it opens: the slider's row, track
// and percentage, looks as it does when the same level is set while the menu is open.
TEST_F(Scripting, theMenuSliderShowsTheLevelSetWhileTheMenuWasClosed)
{
    const float levels[] = { 1.3f, 1.8f };
    std::optional<QRect> menu;
    // The row once it has settled (the slider takes the keyboard a moment after the menu opens):
    // two pictures a moment apart agree.
    const auto settledRow = [&](QImage* row) {
        const auto grab = [&] { return grabRoot(QRect(menu->topLeft(), QSize(menu->width(), sliderRowHeight))); };
        return waitFor([&] {
            const QImage before = grab();
            processEventsFor(100ms);
            *row = grab();
            return before == *row;
        });
    };
    const auto apply = [&](float level) {
        letTheWatcherLook();
        ASSERT_EQ(setBusLevel(static_cast<double>(level)).type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(levelIs(level));
    };
    QImage whileOpen[2];
    ASSERT_NO_FATAL_FAILURE(openMenuFromTray(&menu));
    for (int i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(apply(levels[i]));
        ASSERT_TRUE(settledRow(&whileOpen[i]));
    }
    ASSERT_NE(whileOpen[0], whileOpen[1]);
    ASSERT_NO_FATAL_FAILURE(closeMenu());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(testing::Message() << "level " << levels[i]);
        ASSERT_NO_FATAL_FAILURE(apply(1.55f));
        ASSERT_NO_FATAL_FAILURE(apply(levels[i]));
        ASSERT_NO_FATAL_FAILURE(openMenuFromTray(&menu));
        QImage row;
        ASSERT_TRUE(settledRow(&row));
        saveArtifact(grabRoot(*menu), QStringLiteral("menu-after-closed-changes-%1").arg(i));
        EXPECT_EQ(row, whileOpen[i]) << "the slider does not show the level set while the menu was closed";
        ASSERT_NO_FATAL_FAILURE(closeMenu());
    }
}

TEST_F(Scripting, settingsComeUpAndStayUp)
{
    EXPECT_FALSE(windowTitled(settingsTitle).has_value());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first" : "again: it stays up");
        const Finished f = solvanectl({ QStringLiteral("settings") });
        EXPECT_EQ(f.status, 0) << f;
        EXPECT_EQ(f.out + f.err, std::string()) << f;
        EXPECT_TRUE(waitFor([] { return windowTitled(settingsTitle).has_value(); })) << "no settings window";
        processEventsFor(negativeWait);
        EXPECT_TRUE(windowTitled(settingsTitle).has_value());
    }
    saveArtifact(grabRoot(), QStringLiteral("program-scripting-settings"));
}

// A run of changes faster than the screen's frames sends PropertiesChanged at most once a frame,
// and always the last level; levels set a while apart are each sent.
TEST_F(Scripting, propertiesChangedComesAtMostOnceAFrameWithTheLastLevel)
{
    std::vector<double> levels;
    // Floats, as the slider holds them and the signal carries them; in the overlay range, where
    // the panel stays where it is and the watcher sends nothing of its own.
    for (int i = 1; i <= 100; ++i)
        levels.push_back(static_cast<double>(0.2f + 0.005f * static_cast<float>(i)));
    std::vector<QDBusPendingCall> calls;
    for (const double level : levels) {
        QDBusMessage set = QDBusMessage::createMethodCall(busName, objectPath, properties, QStringLiteral("Set"));
        set << ours << QStringLiteral("Level") << QVariant::fromValue(QDBusVariant(level));
        calls.push_back(QDBusConnection::sessionBus().asyncCall(set, 5000));
    }
    for (QDBusPendingCall& call : calls) {
        call.waitForFinished();
        EXPECT_FALSE(call.isError()) << qPrintable(call.error().message());
    }
    EXPECT_TRUE(listener.sawLevel(levels.back()));
    processEventsFor(negativeWait);
    std::vector<double> sent;
    for (const auto& c : listener.changes)
        if (c.level)
            sent.push_back(*c.level);
    // 100 changes served in well under the 50 frames (0.8 s) that would allow 50 signals.
    EXPECT_LE(sent.size(), 50u);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sent.back()), std::bit_cast<std::uint64_t>(levels.back()))
        << "a stale level came after the last";
}

// solvanectl quit ends this user's running program as the menu's Quit does: status 0, the level
// kept, and only after its answer has come.
TEST_F(Scripting, quitEndsTheProgramAsQuitDoes)
{
    const Finished set = solvanectl({ QStringLiteral("set"), QStringLiteral("1.6") });
    ASSERT_EQ(set.status, 0) << set;
    ASSERT_TRUE(levelIs(1.6f));
    const Finished f = solvanectl({ QStringLiteral("quit") });
    EXPECT_EQ(f.status, 0) << f;
    EXPECT_EQ(f.out + f.err, std::string()) << f;
    EXPECT_EQ(program.exitWithin(defaultTimeout), std::optional<int>(0));
    EXPECT_EQ(bits(storedLevel()), bits(1.6f));
}

TEST_F(Scripting, aSecondStartShowsTheSettingsAndEnds)
{
    EXPECT_FALSE(windowTitled(settingsTitle).has_value());
    Program second;
    ASSERT_TRUE(second.start(QStringLiteral(SOLVANE_BINARY)));
    EXPECT_EQ(second.exitWithin(defaultTimeout), std::optional<int>(0));
    EXPECT_TRUE(waitFor([] { return windowTitled(settingsTitle).has_value(); })) << "no settings window";
    EXPECT_TRUE(program.running());
    EXPECT_TRUE(levelIs(startLevel));
}

TEST_F(Scripting, introspectionListsTheInterface)
{
    const QDBusMessage reply
        = callSolvane(QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << qPrintable(reply.errorMessage());
    const QString xml = reply.arguments().value(0).toString();
    QXmlStreamReader reader(xml);
    QString interface;
    QStringList interfaces;
    QStringList found;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto attributes = reader.attributes();
        if (reader.name() == QLatin1String("interface")) {
            interface = attributes.value(QLatin1String("name")).toString();
            interfaces << interface;
        } else if (interface == ours && reader.name() == QLatin1String("method")) {
            found << QStringLiteral("method ") + attributes.value(QLatin1String("name")).toString();
        } else if (interface == ours && reader.name() == QLatin1String("property")) {
            found << QStringLiteral("property %1 %2 %3")
                         .arg(attributes.value(QLatin1String("name")), attributes.value(QLatin1String("type")),
                             attributes.value(QLatin1String("access")));
        }
    }
    EXPECT_FALSE(reader.hasError()) << qPrintable(reader.errorString()) << "\n" << qPrintable(xml);
    found.sort();
    EXPECT_EQ(found.join(QStringLiteral(", ")).toStdString(),
        "method About, method Exit, method HotKeysHeld, method ShowSettings, method StepDown, method StepUp, "
        "property HotKeys a{ss} read, property Level d readwrite")
        << qPrintable(xml);
    // Each interface once: tools that read the data (gdbus, busctl, d-feet) list what they find.
    interfaces.sort();
    EXPECT_EQ(interfaces.join(QStringLiteral(", ")).toStdString(),
        "org.freedesktop.DBus.Introspectable, org.freedesktop.DBus.Peer, org.freedesktop.DBus.Properties, "
        "org.solvane.Solvane1")
        << qPrintable(xml);
    // The object can be found from the root, as tree views of the bus walk it.
    const QDBusMessage parent = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(busName, QStringLiteral("/org/solvane"),
            QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")),
        QDBus::Block, 5000);
    EXPECT_TRUE(parent.arguments().value(0).toString().contains(QStringLiteral("<node name=\"Solvane\"")))
        << qPrintable(parent.arguments().value(0).toString());
}

// Without a running Solvane every command that needs one says so; usage is checked first.
TEST(SolvanectlAlone, saysSolvaneIsNotRunningAndChecksUsage)
{
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value());
    const struct {
        QStringList arguments;
        int status;
        std::string err;
    } cases[] = {
        { { QStringLiteral("up") }, 1, notRunning },
        { { QStringLiteral("down") }, 1, notRunning },
        { { QStringLiteral("get") }, 1, notRunning },
        { { QStringLiteral("set"), QStringLiteral("1.5") }, 1, notRunning },
        { { QStringLiteral("set"), QStringLiteral("50%") }, 1, notRunning },
        { { QStringLiteral("settings") }, 1, notRunning },
        { { QStringLiteral("quit") }, 1, notRunning },
        { { QStringLiteral("set"), QStringLiteral("3") }, 1, badLevel },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const Finished f = solvanectl(c.arguments);
        EXPECT_EQ(f.status, c.status) << f;
        EXPECT_EQ(f.err, c.err) << f;
        EXPECT_EQ(f.out, std::string()) << f;
    }
    // Usage errors: status 2, the usage or a pointer to it on standard error.
    for (const QStringList& arguments : { QStringList {}, QStringList { QStringLiteral("brighter") },
             QStringList { QStringLiteral("set") }, QStringList { QStringLiteral("up"), QStringLiteral("2") },
             QStringList { QStringLiteral("set"), QStringLiteral("1"), QStringLiteral("2") } }) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const Finished f = solvanectl(arguments);
        EXPECT_EQ(f.status, 2) << f;
        EXPECT_EQ(f.out, std::string()) << f;
        EXPECT_TRUE(f.err.starts_with("Usage: solvanectl") || f.err.starts_with("solvanectl: ")) << f;
    }
    const Finished help = solvanectl({ QStringLiteral("--help") });
    EXPECT_EQ(help.status, 0) << help;
    EXPECT_TRUE(help.out.starts_with("Usage: solvanectl COMMAND\n")) << help;
    const Finished version = solvanectl({ QStringLiteral("--version") });
    EXPECT_EQ(version.status, 0) << version;
    EXPECT_EQ(version.out, std::string("solvanectl ") + SolvaneVersion + '\n') << version;
}

// A script's step starts a short process: solvanectl loads none of Qt (the dynamic loader lists
// what it would load, as ldd does).
TEST(SolvanectlAlone, loadsNoQt)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_TRACE_LOADED_OBJECTS"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(SOLVANECTL), { QStringLiteral("--version") });
    ASSERT_TRUE(process.waitForFinished(30000));
    const QString loaded = QString::fromLocal8Bit(process.readAllStandardOutput());
    EXPECT_TRUE(loaded.contains(QStringLiteral("libc.so"))) << qPrintable(loaded);
    EXPECT_FALSE(loaded.contains(QStringLiteral("libQt"))) << qPrintable(loaded);
}

} // namespace

#include "test_program_scripting.moc"
