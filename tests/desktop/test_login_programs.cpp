// Launch at login with the whole programs on the test desktop and its session bus: the login
// launcher starting the real Solvane of the build's bundle (or not), one Solvane per session,
// and the settings window's launch-at-login control writing the real autostart folder.
// Run by with-desktop.sh under umockdev-run, so Solvane finds the fake backlight.
#include "BuildInfo.h"
#include "DesktopSupport.h"
#include "ProgramDriver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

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
    f.output = launcher.readAllStandardOutput() + launcher.readAllStandardError();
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

TEST_F(LoginLauncher, missingMainProgramEndsQuietly)
{
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("Solvane.app/Contents/Library/LoginItems/SVLoginLauncher.app/Contents/MacOS"));
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(QFile::copy(QStringLiteral(LOGIN_LAUNCHER), dir + QStringLiteral("/SVLoginLauncher")));
    const Finished launcher = runLauncher(dir + QStringLiteral("/SVLoginLauncher"));
    EXPECT_EQ(launcher.exitCode, 0);
    EXPECT_EQ(launcher.output, QByteArray());
    processEventsFor(negativeWait);
    EXPECT_TRUE(solvanesHere().empty());
}

TEST_F(LoginLauncher, aSecondSolvaneSaysSoAndEnds)
{
    Program first;
    first.start(QStringLiteral(SOLVANE_BINARY));
    ASSERT_TRUE(waitFor([] { return ownerOf(mainApp) != 0; }));
    const qint64 pid = ownerOf(mainApp);

    QProcess second;
    second.start(QStringLiteral(SOLVANE_BINARY), {});
    ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardError(), QByteArray("Solvane is already running\n"));
    EXPECT_EQ(second.readAllStandardOutput(), QByteArray());
    EXPECT_EQ(ownerOf(mainApp), pid);
    EXPECT_TRUE(first.running());
}

} // namespace
