#include "ApplicationMain.h"

#include "BuildInfo.h"
#include "BusInterface.h"
#include "CompositorWait.h"
#include "SessionBusApplications.h"
#include "SessionBusProbe.h"
#include "SessionBusRetry.h"
#include "TerminationSignals.h"
#include "X11Support.h"

#include <QApplication>
#include <QDBusMessage>
#include <QSessionManager>
#include <QWidget>

#include <xcb/xcb.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
// From a signal to the end of the process, at the most; the rest of the second is the exit.
constexpr std::chrono::milliseconds signalBound { 900 };

// The interface whose applicationWillTerminate is still to run, for the exit below.
InterfaceDefinition* runningDefinition = nullptr;

// How long a Wayland session's compositor that went away may take to serve its sockets again.
constexpr std::chrono::milliseconds compositorReturnBound { 10000 };

// The command line the program was started with, to start again with.
std::vector<std::string> ownArguments;
// The session bus's address as the program was given it (none: not set), to start again with.
std::optional<std::string> ownBusAddress;

// How long the start waits for the session bus, and how often a start that went on without its
// answer asks again.
constexpr std::chrono::milliseconds busBound { 1000 };
constexpr std::chrono::milliseconds busRetryInterval { 5000 };

// Starts the program again in this process, with its command line and its session bus; returns
// only when that fails.
void startAgain()
{
    if (ownBusAddress)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ownBusAddress->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<char*> arguments;
    arguments.reserve(ownArguments.size() + 1);
    for (std::string& argument : ownArguments)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    std::fflush(nullptr);
    ::execv("/proc/self/exe", arguments.data());
    std::perror("Solvane: cannot start again");
}

// WORKAROUND: when the X server goes away, Qt's xcb platform notices the broken connection
// inside the event loop and calls exit(1). An atexit handler is the one place that runs on that
// path; the normal paths leave through quick_exit, which skips it. The preferences still go to
// the disk first. On X11 that is the end of the session, not a failure: the process ends with
// status 0. On a Wayland session the X server is the compositor's XWayland, which a compositor
// that crashed or restarts (Plasma restarts KWin by itself) takes with it: once the compositor
// serves its sockets again, the program starts again in this process, with the level it has
// just committed; when it does not within the bound, the session has ended, and so does the
// program, with status 0.
void exitWithTheXServer()
{
    xcb_connection_t* connection = X11Support::applicationConnection();
    if (!runningDefinition || !connection || xcb_connection_has_error(connection) == 0)
        return;
    InterfaceDefinition* definition = std::exchange(runningDefinition, nullptr);
    definition->applicationWillTerminate();
    std::fflush(nullptr);
    if (CompositorWait::waylandSession()) {
        std::fputs("Solvane: the X connection broke; waiting for the compositor to come back\n", stderr);
        if (CompositorWait::waitUntilServed(compositorReturnBound, TerminationSignals::requested)) {
            std::fputs("Solvane: the compositor is back; starting again\n", stderr);
            startAgain();
        }
    }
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

// What the command line asks for. The program takes no options of its own beyond the two that
// every command answers, and one argument, the login launcher's.
struct CommandLine {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    // Started by the login launcher ("launchAtLogin").
    bool atLogin = false;
    // What was refused, for the message.
    QString refused;
    bool refusedOption = false;
};

CommandLine readCommandLine(int argc, char** argv)
{
    CommandLine command;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            command.action = CommandLine::Action::help;
            return command;
        }
        if (argument == QLatin1String("--version")) {
            command.action = CommandLine::Action::version;
            return command;
        }
        if (argument == QLatin1String("launchAtLogin")) {
            command.atLogin = true;
            continue;
        }
        command.action = CommandLine::Action::refuse;
        command.refused = argument;
        command.refusedOption = argument.startsWith(QLatin1Char('-'));
        return command;
    }
    return command;
}

// Answers --help, --version and what is refused as command-line programs do, without a display
// or a bus: the usage on standard output and 0, the version and 0, a message on standard error
// and 2 (the usage status of getopt's programs).
int answer(const CommandLine& command)
{
    switch (command.action) {
    case CommandLine::Action::help:
        std::fputs(QCoreApplication::translate("CommandLine",
                       "Usage: solvane [--help | --version]\n"
                       "\n"
                       "Screen brightness beyond the backlight: one slider in the system tray, from dimmed to\n"
                       "full. Starts Solvane in the tray; when it runs already in this session, opens the\n"
                       "settings window of the one running.\n"
                       "\n"
                       "  -h, --help     show this help and exit\n"
                       "      --version  show the version and exit\n"
                       "\n"
                       "solvanectl changes the level of the running Solvane from a terminal or a script.\n")
                       .toLocal8Bit()
                       .constData(),
                   stdout);
        return 0;
    case CommandLine::Action::version:
        std::printf("Solvane %s\n", SolvaneVersion);
        return 0;
    case CommandLine::Action::refuse:
        std::fputs((command.refusedOption
                           ? QCoreApplication::translate("CommandLine", "solvane: unknown option '%1'\n")
                           : QCoreApplication::translate("CommandLine", "solvane: unexpected argument '%1'\n"))
                       .arg(command.refused)
                       .toLocal8Bit()
                       .constData(),
                   stderr);
        std::fputs(QCoreApplication::translate("CommandLine", "Try 'solvane --help' for more information.\n")
                       .toLocal8Bit()
                       .constData(),
                   stderr);
        return 2;
    case CommandLine::Action::run:
        break;
    }
    return 0;
}

// The end of a run as Quit ends it, once `definition` (null before it is loaded) has had its
// say: the process exits with `result` and everything left in place (see applicationMain).
[[noreturn]] void endRun(std::unique_ptr<InterfaceDefinition> definition, bool awake, int result)
{
    if (definition && awake)
        definition->applicationWillTerminate();
    // WORKAROUND: the brightness watcher runs for the life of the process and may be blocked
    // in a hand-over to the main thread right now. Destroying the application or the controller
    // under it would wake it on freed objects, so the process ends here with everything in place.
    (void)definition.release();
    std::fflush(nullptr);
    std::quick_exit(result);
}
} // namespace

int applicationMain(int argc, char** argv, const InterfaceLoader& load)
{
    ownArguments.assign(argv, argv + argc);
    const CommandLine command = readCommandLine(argc, argv);
    if (command.action != CommandLine::Action::run)
        return answer(command);

    // First of all: a signal may come while the steps below wait on the X server or the bus.
    TerminationSignals::install(signalBound);
    // Started at login, the program's standard error may be a pipe whose reader is gone (the
    // launcher's); a line said there must not end it.
    (void)std::signal(SIGPIPE, SIG_IGN);

    // The overlay and the global hot keys need X11; on a Wayland session this runs on XWayland.
    if (!x11DisplayReachable()) {
        std::fprintf(stderr, "Solvane: no X11 display to run on (is DISPLAY set to a running X server?)\n");
        return 1;
    }
    if (TerminationSignals::requested())
        return 0;

    // Before anything of Qt may reach the session bus: a daemon that takes connections and never
    // answers would hold QtDBus, and the main thread behind it, for 25 s (see SessionBusProbe).
    // The program then runs without the bus, Qt's own uses of it included, and asks again.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        ownBusAddress = address;
    const QByteArray busAddress = SessionBusProbe::sessionAddress();
    const bool busSilent = !busAddress.isEmpty()
        && SessionBusProbe::ask(busAddress, busBound) == SessionBusProbe::Answer::silent;
    if (busSilent) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", SessionBusProbe::unreachableAddress, 1);
        std::fprintf(stderr,
            "Solvane: the session bus does not answer; running without it (no solvanectl, no desktop notices) "
            "until it does\n");
    }
    if (TerminationSignals::requested())
        return 0;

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
    TerminationSignals::endEventLoopOnSignal();

    // One program per session: a second one (a login start next to a start by hand, say) would
    // add a second overlay and tray icon. Nothing is shown and no display touched before this.
    // A bus that does not answer within the bound leaves it unknown whether another copy runs:
    // the program starts, since the user asked for it, and asks again until the bus answers;
    // should another copy hold the name then, this one ends as Quit ends it.
    SessionBusApplications session(QDBusConnection::sessionBus());
    const SessionBusApplications::Claim claim = session.claim(QString::fromLatin1(MainAppBundleIdentifier), busBound);
    if (claim == SessionBusApplications::Claim::noAnswer)
        std::fprintf(stderr, "Solvane: the session bus did not say whether Solvane runs already; starting, and asking again\n");
    if (claim == SessionBusApplications::Claim::heldElsewhere) {
        // Started again from the application menu: the user wants to see it, so the running one
        // shows its settings. The login launcher's start (racing a start by hand) wants nothing
        // shown.
        if (command.atLogin) {
            std::fprintf(stderr, "Solvane is already running\n");
            delete app;
            return 0;
        }
        QDBusMessage showSettings = QDBusMessage::createMethodCall(
            QString::fromLatin1(MainAppBundleIdentifier), QString::fromLatin1(ScriptingObjectPath),
            QString::fromLatin1(ScriptingInterfaceName), QStringLiteral("ShowSettings"));
        showSettings.setAutoStartService(false);
        (void)QDBusConnection::sessionBus().call(showSettings, QDBus::Block, 2000);
        std::fprintf(stderr, "Solvane is already running\n");
        delete app;
        return 0;
    }
    if (TerminationSignals::requested())
        endRun(nullptr, false, 0);

    // A signal during a step is taken once the step returns; the steps before awakeFromNib
    // change nothing that needs undoing.
    std::unique_ptr<InterfaceDefinition> definition = load();
    if (TerminationSignals::requested())
        endRun(std::move(definition), false, 0);
    definition->initializeClasses();
    definition->instantiate();
    if (TerminationSignals::requested())
        endRun(std::move(definition), false, 0);
    definition->awakeFromNib();
    if (TerminationSignals::requested())
        endRun(std::move(definition), true, 0);

    bool restartWanted = false;
    if (busSilent || claim == SessionBusApplications::Claim::noAnswer) {
        // Lives as long as the process.
        new SessionBusRetry(busAddress, QDBusConnection::sessionBus(), QString::fromLatin1(MainAppBundleIdentifier),
            busRetryInterval, [&restartWanted](SessionBusRetry::Found found) {
                switch (found) {
                case SessionBusRetry::Found::ours:
                    return;
                case SessionBusRetry::Found::anotherCopy:
                    std::fprintf(stderr, "Solvane: another Solvane runs in this session; this one ends\n");
                    QCoreApplication::exit(0);
                    return;
                case SessionBusRetry::Found::startAgain:
                    std::fprintf(stderr, "Solvane: the session bus answers now; starting again to use it\n");
                    restartWanted = true;
                    QCoreApplication::exit(0);
                    return;
                }
            });
    }

    runningDefinition = definition.get();
    std::atexit(exitWithTheXServer);
    const int result = QApplication::exec();
    runningDefinition = nullptr;
    (void)app;
    if (restartWanted && !TerminationSignals::requested()) {
        definition->applicationWillTerminate();
        startAgain();
        endRun(std::move(definition), false, 1);
    }
    endRun(std::move(definition), true, result);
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
