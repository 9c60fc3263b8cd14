// SVLoginLauncher: started by the session at login, starts Solvane unless it runs, and quits.
#include "AppDelegate.h"
#include "DetachedProcessLauncher.h"
#include "SessionBusApplications.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

namespace {
// The launcher's own bundle: the folder that holds Contents/MacOS/SVLoginLauncher, or, for an
// executable outside any bundle, its own folder. Found from the executable itself, so a symbolic
// link to it (or a start from another folder) leads to the real bundle.
QString ownBundlePath()
{
    QDir directory(QCoreApplication::applicationDirPath());
    if (directory.dirName() == QLatin1String("MacOS") && directory.cdUp()
        && directory.dirName() == QLatin1String("Contents") && directory.cdUp())
        return directory.path();
    return QCoreApplication::applicationDirPath();
}
} // namespace

int main(int argc, char** argv)
{
    const QCoreApplication application(argc, argv);
    SessionBusApplications running(QDBusConnection::sessionBus());
    DetachedProcessLauncher launcher;
    AppDelegate delegate(running, launcher, ownBundlePath(), [] { QCoreApplication::exit(0); });
    QTimer::singleShot(0, &application, [&delegate] { delegate.applicationDidFinishLaunching(); });
    (void)QCoreApplication::exec();
    // Whatever happened, the session learns nothing from the launcher.
    return 0;
}
