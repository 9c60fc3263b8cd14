// Launch at login with the whole programs on the test desktop and its session bus: the login
// launcher starting the real Solvane of the build's bundle (or not), one Solvane per session,
// and the settings window's launch-at-login control writing the real autostart folder.
// Run by with-desktop.sh under umockdev-run, so Solvane finds the fake backlight.
#include "BuildInfo.h"
#include "BusInterface.h"
#include "DesktopSupport.h"
#include "ProgramDriver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <vector>

using namespace DesktopSupport;
using namespace ProgramDriver;

namespace {

const QString mainApp = QString::fromLatin1(MainAppBundleIdentifier);
const QString helperId = QString::fromLatin1(HelperBundleIdentifier);

QByteArrayList procFile(qint64 pid, const char* name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList parts = file.readAll().split('\0');
    if (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    return parts;
}

// Solvane processes of this test desktop (other tests may run Solvane on desktops of their own):
// its executable, on this session bus. Zombies have no executable and do not count.
std::vector<qint64> solvanesHere()
{
    const QString binary = QFileInfo(QStringLiteral(SOLVANE_BINARY)).canonicalFilePath();
    const QByteArray bus = "DBUS_SESSION_BUS_ADDRESS=" + qgetenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) != binary)
            continue;
        if (procFile(pid, "environ").contains(bus))
            pids.push_back(pid);
    }
    return pids;
}

// The process that holds `name` on the session bus, or 0.
qint64 ownerOf(const QString& name)
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus || !bus->isServiceRegistered(name))
        return 0;
    const QDBusReply<uint> pid = bus->servicePid(name);
    return pid.isValid() ? pid.value() : 0;
}

void stopSolvanes()
{
    for (const qint64 pid : solvanesHere())
        ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(waitFor([] { return solvanesHere().empty() && ownerOf(mainApp) == 0; }));
}

struct Finished {
    int exitCode = -1;
    QByteArray output;
};

// What the launcher wrote itself: the Solvane it starts inherits its output and may write there
// too (the lines that begin with "Solvane: "), sooner or later than the launcher ends.
QByteArray launcherLines(const QByteArray& output)
{
    QByteArray own;
    for (const QByteArray& line : output.split('\n'))
        if (!line.isEmpty() && !line.startsWith("Solvane: "))
            own += line + '\n';
    return own;
}

// Runs the launcher at `path` to its end, with `environment`.
Finished runLauncher(const QString& path, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess launcher;
    launcher.setProcessEnvironment(environment);
    launcher.start(path, {});
    Finished f;
    if (!waitFor([&] { return launcher.state() == QProcess::NotRunning; }) || launcher.exitStatus() != QProcess::NormalExit)
        return f;
    f.exitCode = launcher.exitCode();
    f.output = launcherLines(launcher.readAllStandardOutput() + launcher.readAllStandardError());
    return f;
}

class LoginLauncher : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(solvanesHere().empty()); }
    void TearDown() override { stopSolvanes(); }
};

TEST_F(LoginLauncher, startsSolvaneWithItsOneArgumentAndWithoutActivation)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QStringLiteral("session-start_TIME1234"));
    env.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("token-of-the-session"));
    const Finished launcher = runLauncher(QStringLiteral(LOGIN_LAUNCHER), env);
    EXPECT_EQ(launcher.exitCode, 0);
    EXPECT_EQ(launcher.output, QByteArray());

    // The launcher has ended already; Solvane comes up after it and takes its name.
    ASSERT_TRUE(waitFor([] { return ownerOf(mainApp) != 0; })) << "Solvane did not start";
    const qint64 pid = ownerOf(mainApp);
    EXPECT_EQ(solvanesHere(), std::vector<qint64> { pid });
    EXPECT_EQ(procFile(pid, "cmdline"),
              (QByteArrayList { QFile::encodeName(QFileInfo(QStringLiteral(SOLVANE_BINARY)).canonicalFilePath()), "launchAtLogin" }));
    for (const QByteArray& variable : procFile(pid, "environ")) {
        EXPECT_FALSE(variable.startsWith("DESKTOP_STARTUP_ID=")) << variable.constData();
        EXPECT_FALSE(variable.startsWith("XDG_ACTIVATION_TOKEN=")) << variable.constData();
    }
    EXPECT_TRUE(procFile(pid, "environ").contains("DBUS_SESSION_BUS_ADDRESS=" + qgetenv("DBUS_SESSION_BUS_ADDRESS")))
        << "the rest of the environment is handed on";
}

TEST_F(LoginLauncher, startsNothingWhileTheNameIsHeld)
{
    QDBusConnection holder = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("name-holder"));
    ASSERT_TRUE(holder.registerService(mainApp));
    const Finished launcher = runLauncher(QStringLiteral(LOGIN_LAUNCHER));
    EXPECT_EQ(launcher.exitCode, 0);
    processEventsFor(negativeWait);
    EXPECT_TRUE(solvanesHere().empty()) << "a Solvane was started next to the running one";
    holder.unregisterService(mainApp);
    QDBusConnection::disconnectFromBus(QStringLiteral("name-holder"));
}

TEST_F(LoginLauncher, eightAtOnceLeaveOneSolvaneRunning)
{
    std::vector<std::unique_ptr<QProcess>> launchers;
    for (int i = 0; i < 8; ++i) {
        launchers.push_back(std::make_unique<QProcess>());
        launchers.back()->setProcessChannelMode(QProcess::ForwardedChannels);
        launchers.back()->start(QStringLiteral(LOGIN_LAUNCHER), {});
    }
    for (const auto& launcher : launchers) {
        ASSERT_TRUE(waitFor([&] { return launcher->state() == QProcess::NotRunning; }));
        EXPECT_EQ(launcher->exitCode(), 0);
    }
    // The Solvanes that lost the race for the name end by themselves.
    ASSERT_TRUE(waitFor([] { return ownerOf(mainApp) != 0 && solvanesHere().size() == 1; }))
        << solvanesHere().size() << " Solvanes run";
    processEventsFor(std::chrono::milliseconds(1000));
    EXPECT_EQ(solvanesHere(), std::vector<qint64> { ownerOf(mainApp) });
}

// A launcher copied where no main program lies beside it, in a bundle or outside any: it ends
// with 0 and one line on standard error that names where it looked.
TEST_F(LoginLauncher, missingMainProgramIsNamedOnStandardError)
{
    // Right below /tmp, whatever TMPDIR says: two folders from the root, too near it for a bundle.
    QTemporaryDir root(QStringLiteral("/tmp/solvane-launcher-XXXXXX"));
    ASSERT_TRUE(root.isValid());
    const QString top = QFileInfo(root.path()).canonicalFilePath();
    const struct {
        QString folder;
        QByteArray line;
    } cases[] = {
        { top + QStringLiteral("/Solvane.app/Contents/Library/LoginItems/SVLoginLauncher.app/Contents/MacOS"),
          "SVLoginLauncher: could not start Solvane at " + QFile::encodeName(top)
              + "/Solvane.app/Contents/MacOS/Solvane\n" },
        { top, "SVLoginLauncher: " + QFile::encodeName(top) + " lies in no Solvane bundle, so there is no Solvane to start\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        ASSERT_TRUE(QDir().mkpath(c.folder));
        ASSERT_TRUE(QFile::copy(QStringLiteral(LOGIN_LAUNCHER), c.folder + QStringLiteral("/SVLoginLauncher")));
        const Finished launcher = runLauncher(c.folder + QStringLiteral("/SVLoginLauncher"));
        EXPECT_EQ(launcher.exitCode, 0);
        EXPECT_EQ(launcher.output, c.line);
        processEventsFor(negativeWait);
        EXPECT_TRUE(solvanesHere().empty());
    }
}

// A second Solvane says so and ends; the running one shows its settings when the second was
// started by hand, and nothing when by the login launcher ("launchAtLogin").
TEST_F(LoginLauncher, aSecondSolvaneSaysSoAndEnds)
{
    Program first;
    ASSERT_TRUE(first.start(QStringLiteral(SOLVANE_BINARY)));
    ASSERT_TRUE(waitFor([] { return ownerOf(mainApp) != 0; }));
    const qint64 pid = ownerOf(mainApp);
    // The running one answers on its interface once it has started.
    ASSERT_TRUE(waitFor([] {
        QDBusMessage introspect = QDBusMessage::createMethodCall(mainApp, QString::fromLatin1(ScriptingObjectPath),
            QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
        const QDBusReply<QString> xml = QDBusConnection::sessionBus().call(introspect);
        return xml.isValid() && xml.value().contains(QLatin1String(ScriptingInterfaceName));
    }));

    const struct {
        QStringList arguments;
        bool settingsShown;
    } cases[] = { { { QStringLiteral("launchAtLogin") }, false }, { {}, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QProcess second;
        second.start(QStringLiteral(SOLVANE_BINARY), c.arguments);
        ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(second.readAllStandardError(), QByteArray("Solvane is already running\n"));
        EXPECT_EQ(second.readAllStandardOutput(), QByteArray());
        EXPECT_EQ(ownerOf(mainApp), pid);
        EXPECT_TRUE(first.running());
        // The second waits for the answer to its request, so the window is up once it has ended.
        const auto shown = [] { return windowTitled(QStringLiteral("Solvane Settings")).has_value(); };
        if (c.settingsShown) {
            EXPECT_TRUE(waitFor(shown)) << "the running one did not show its settings";
        } else {
            processEventsFor(negativeWait);
            EXPECT_FALSE(shown()) << "the running one showed its settings";
        }
    }
}

} // namespace

namespace {

// From the menu's top edge to the middle of the "Settings…" row: frame, slider row, separator
// and half a row.
constexpr int settingsRowCentre = 40;
const QString autostartEntry = QStringLiteral("/autostart/") + helperId + QStringLiteral(".desktop");

// The alert: a visible window of the program titled with its name.
std::optional<QRect> alertWindow()
{
    return visibleWindow([](const QString&, const QRect& g) { return g.width() > 100; },
                         { QStringLiteral("--name"), QStringLiteral("^Solvane$") });
}

// From the tray icon through the menu's "Settings…" item, the row below the slider's.
void openSettings(std::optional<QRect>* window)
{
    ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); })) << "no tray icon";
    std::optional<QRect> menu;
    openMenuFromTray(&menu);
    ASSERT_TRUE(menu);
    processEventsFor(std::chrono::milliseconds(200));
    saveArtifact(grabRoot(), QStringLiteral("login-menu"));
    ASSERT_TRUE(click(QPoint(menu->center().x(), menu->top() + settingsRowCentre)));
    ASSERT_TRUE(waitFor([&] { return (*window = windowTitledGeometry(QStringLiteral("Solvane Settings"))).has_value(); }))
        << "the settings window did not open";
    processEventsFor(std::chrono::milliseconds(200));
}

// The user's key for the control: Alt+L, its mnemonic.
void tickWithKeyboard()
{
    ASSERT_EQ(runXdotool({ QStringLiteral("key"), QStringLiteral("alt+l") }).exitCode, 0);
}

} // namespace


namespace {

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The picture of `area` once it has stopped changing, the same in two grabs 300 ms apart (a loaded
// program repaints late); with `changedFrom`, only a picture that differs from that one.
QImage settledPicture(const QRect& area, const QImage& changedFrom = QImage())
{
    QImage last = grabRoot(area);
    waitFor([&] {
        processEventsFor(std::chrono::milliseconds(300));
        const QImage now = grabRoot(area);
        const bool settled = now == last && (changedFrom.isNull() || now != changedFrom);
        last = now;
        return settled;
    });
    return last;
}

// The smallest rectangle holding every pixel in which `a` and `b` differ.
QRect difference(const QImage& a, const QImage& b)
{
    QRect box;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                box |= QRect(x, y, 1, 1);
    return box;
}

bool chownToNobody(const QString& path)
{
    return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
}

// The control first as root: ticking writes the entry, unticking removes it, and the check
// mark's place is learnt from the two pictures. Then as the user nobody, for whom a read-only
// autostart folder is read-only: ticking brings the alert, and once it is dismissed the
// control shows the real state, unticked, again.
TEST(LaunchAtLoginControl, writesTheAutostartFolderAndShowsTheRealState)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to run the second program as the user nobody";
    const QString entry = qEnvironmentVariable("XDG_CONFIG_HOME") + autostartEntry;
    ASSERT_FALSE(QFileInfo::exists(entry));
    QRect checkMark;
    QImage ticked;
    QImage unticked;
    {
        Program program;
        ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
        std::optional<QRect> window;
        openSettings(&window);
        ASSERT_TRUE(window);
        const QImage opened = settledPicture(*window);

        tickWithKeyboard();
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(entry); })) << "ticking wrote no autostart entry";
        const QString launcher = QFileInfo(QStringLiteral(LOGIN_LAUNCHER)).canonicalFilePath();
        EXPECT_TRUE(readFile(entry).contains(QStringLiteral("\nExec=\"") + launcher + QStringLiteral("\"\n")))
            << qPrintable(readFile(entry));
        ticked = settledPicture(*window, opened);
        saveArtifact(ticked, QStringLiteral("login-control-ticked"));

        tickWithKeyboard();
        ASSERT_TRUE(waitFor([&] { return !QFileInfo::exists(entry); })) << "unticking left the autostart entry";
        unticked = settledPicture(*window, ticked);
        checkMark = difference(ticked, unticked);
        ASSERT_FALSE(checkMark.isEmpty()) << "the control looks the same ticked and unticked";
        EXPECT_LE(checkMark.width(), 24) << "more than the check mark changed";
    }
    stopSolvanes();

    // A home of nobody's own, with an autostart folder that nobody may not write to.
    QTemporaryDir root;
    ASSERT_TRUE(QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                       | QFile::ExeOther));
    const QString home = root.filePath(QStringLiteral("home"));
    for (const char* dir : { "", "/config", "/config/autostart", "/cache", "/data", "/state", "/runtime" }) {
        const QString path = home + QLatin1String(dir);
        ASSERT_TRUE(QDir().mkpath(path));
        ASSERT_TRUE(chownToNobody(path));
    }
    ASSERT_TRUE(QFile::setPermissions(home + QStringLiteral("/config/autostart"),
                                      QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    ASSERT_TRUE(QFile::setPermissions(home + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    for (const auto& [variable, dir] : { std::pair { "XDG_CONFIG_HOME", "/config" }, std::pair { "XDG_CACHE_HOME", "/cache" },
                                         std::pair { "XDG_DATA_HOME", "/data" }, std::pair { "XDG_STATE_HOME", "/state" },
                                         std::pair { "XDG_RUNTIME_DIR", "/runtime" } })
        env.insert(QLatin1String(variable), home + QLatin1String(dir));
    // The fake device and the session bus are root's; nobody reaches neither.
    env.remove(QStringLiteral("LD_PRELOAD"));
    env.remove(QStringLiteral("UMOCKDEV_DIR"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home + QStringLiteral("/runtime/no-bus"));

    Program program;
    ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY),
                  { QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                QStringLiteral("--clear-groups") },
                              env));
    std::optional<QRect> window;
    openSettings(&window);
    ASSERT_TRUE(window);
    tickWithKeyboard();
    std::optional<QRect> alert;
    ASSERT_TRUE(waitFor([&] { return (alert = alertWindow()).has_value(); })) << "no alert";
    processEventsFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(saveArtifact(grabRoot(), QStringLiteral("login-alert")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(home + autostartEntry));

    const QString alertId = visibleWindows({ QStringLiteral("--name"), QStringLiteral("^Solvane$") }).value(0);
    ASSERT_EQ(runXdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), alertId }).exitCode, 0);
    ASSERT_EQ(runXdotool({ QStringLiteral("key"), QStringLiteral("Return") }).exitCode, 0);
    ASSERT_TRUE(waitFor([] { return !alertWindow().has_value(); })) << "the alert stayed";
    // Once the alert has gone the control is drawn again, a loaded program a while later.
    QImage after;
    waitFor([&] {
        after = grabRoot(*window);
        return after.copy(checkMark) == unticked.copy(checkMark);
    });
    saveArtifact(after, QStringLiteral("login-control-after-alert"));
    EXPECT_EQ(after.copy(checkMark), unticked.copy(checkMark)) << "the control does not show the registration as it is";
    EXPECT_NE(after.copy(checkMark), ticked.copy(checkMark));
    EXPECT_EQ(QDir(home + QStringLiteral("/config/autostart")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
}

} // namespace
