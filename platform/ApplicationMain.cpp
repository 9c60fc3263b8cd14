#include "ApplicationMain.h"

#include "BuildInfo.h"
#include "BusInterface.h"
#include "SessionBusApplications.h"
#include "X11Support.h"

#include <QApplication>
#include <QDBusMessage>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QWidget>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {
// The write end of the pipe through which a signal handler wakes the event loop.
int signalPipeWriteEnd = -1;

void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    (void)!::write(signalPipeWriteEnd, &byte, 1);
    errno = saved;
}

// The session manager (SIGTERM at logout), a terminal's Ctrl+C (SIGINT) and a closed terminal
// (SIGHUP) end the program as Quit does: through the event loop, so that what is on its way to
// the disk gets there first. A handler may do almost nothing, so it only writes to a pipe.
void endEventLoopOnTerminationSignals()
{
    std::array<int, 2> fds {};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    signalPipeWriteEnd = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [fd = fds[0]] {
        char buffer[16];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// The interface whose applicationWillTerminate is still to run, for the exit below.
InterfaceDefinition* runningDefinition = nullptr;

// WORKAROUND: when the X server goes away (the end of the session, often before any SIGTERM),
// Qt's xcb platform notices the broken connection inside the event loop and calls exit(1). That
// is the end of a session, not a failure: the preferences still go to the disk, and the process
// ends with status 0. An atexit handler is the one place that runs on that path; the normal
// paths leave through quick_exit, which skips it.
void exitWithTheXServer()
{
    xcb_connection_t* connection = X11Support::applicationConnection();
    if (!runningDefinition || !connection || xcb_connection_has_error(connection) == 0)
        return;
    InterfaceDefinition* definition = std::exchange(runningDefinition, nullptr);
    definition->applicationWillTerminate();
    std::fflush(nullptr);
    ::_exit(0);
}

// The session manager would start the program at the next login a second time, besides the
// autostart entry. The hint goes to the session manager with every save of the session.
void askNeverToRestart(QApplication* app)
{
    auto never = [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); };
    QObject::connect(app, &QGuiApplication::commitDataRequest, app, never, Qt::DirectConnection);
    QObject::connect(app, &QGuiApplication::saveStateRequest, app, never, Qt::DirectConnection);
}

bool x11DisplayReachable()
{
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return ok;
}
} // namespace

int applicationMain(int argc, char** argv, const InterfaceLoader& load)
{
    // The overlay and the global hot keys need X11; on a Wayland session this runs on XWayland.
    if (!x11DisplayReachable()) {
        std::fprintf(stderr, "Solvane: no X11 display to run on (is DISPLAY set to a running X server?)\n");
        return 1;
    }

    std::vector<char*> qtArgs(argv, argv + argc);
    static char platformOption[] = "-platform";
    static char platformName[] = "xcb";
    qtArgs.push_back(platformOption);
    qtArgs.push_back(platformName);
    qtArgs.push_back(nullptr);
    static int qtArgc = 0;
    qtArgc = argc + 2;

    auto* app = new QApplication(qtArgc, qtArgs.data());
    QApplication::setApplicationName(QStringLiteral("Solvane"));
    QApplication::setApplicationVersion(QString::fromLatin1(SolvaneVersion));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(MainAppBundleIdentifier));
    QApplication::setQuitOnLastWindowClosed(false);
    askNeverToRestart(app);

    // One program per session: a second one (a login start next to a start by hand, say) would
    // add a second overlay and tray icon. Nothing is shown and no display touched before this.
    SessionBusApplications session(QDBusConnection::sessionBus());
    if (!session.claim(QString::fromLatin1(MainAppBundleIdentifier))) {
        // Started again from the application menu: the user wants to see it, so the running one
        // shows its settings.
        QDBusMessage showSettings = QDBusMessage::createMethodCall(
            QString::fromLatin1(MainAppBundleIdentifier), QString::fromLatin1(ScriptingObjectPath),
            QString::fromLatin1(ScriptingInterfaceName), QStringLiteral("ShowSettings"));
        showSettings.setAutoStartService(false);
        (void)QDBusConnection::sessionBus().call(showSettings, QDBus::Block, 2000);
        std::fprintf(stderr, "Solvane is already running\n");
        delete app;
        return 0;
    }
    endEventLoopOnTerminationSignals();
    // Started at login, the program's standard error may be a pipe whose reader is gone (the
    // launcher's); a line said there must not end it.
    (void)std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<InterfaceDefinition> definition = load();
    definition->initializeClasses();
    definition->instantiate();
    definition->awakeFromNib();

    runningDefinition = definition.get();
    std::atexit(exitWithTheXServer);
    const int result = QApplication::exec();
    runningDefinition = nullptr;
    definition->applicationWillTerminate();

    // WORKAROUND: the brightness watcher runs for the life of the process and may be blocked
    // in a hand-over to the main thread right now. Destroying the application or the controller
    // under it would wake it on freed objects, so the process ends here with everything in place.
    (void)definition.release();
    (void)app;
    std::fflush(nullptr);
    std::quick_exit(result);
}

void hideApplication()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        const QVariant canHide = widget->property("canHide");
        if (canHide.isValid() && !canHide.toBool())
            continue;
        // Windows outside the window manager's care are no application windows to hide: the
        // tray icon's embedded window among them, which the tray would shrink to nothing.
        if (widget->windowFlags().testFlag(Qt::X11BypassWindowManagerHint))
            continue;
        if (widget->isVisible())
            widget->hide();
    }
}
