#pragma once

#include <functional>
#include <memory>

// What the application entry loads: the objects of the user interface and the controller among
// them. The entry calls the three steps in this order, once, on the main thread.
class InterfaceDefinition {
public:
    virtual ~InterfaceDefinition() = default;

    // Class-level set-up that must come before any object exists (registered defaults).
    virtual void initializeClasses() = 0;
    // Creates the objects and connects them.
    virtual void instantiate() = 0;
    // Runs once everything is connected, before the event loop starts.
    virtual void awakeFromNib() = 0;
    // Runs once the event loop has ended, before the process exits: for what must reach the
    // disk first, and for display state that would outlive the process (gamma ramps). Also when
    // the X server has gone away, with the X connection broken, and when a termination signal
    // came during start-up, once awakeFromNib has returned.
    virtual void applicationWillTerminate() = 0;
};

using InterfaceLoader = std::function<std::unique_ptr<InterfaceDefinition>()>;

// The program's entry. It reads its command line first, with no display or bus needed: --help
// (-h) prints the usage on standard output and returns 0, --version prints the version and
// returns 0, and any other argument but "launchAtLogin" (the login launcher's) prints a message
// on standard error and returns 2. Otherwise it makes the QApplication on Qt's X11 platform
// (Wayland sessions through XWayland), loads the interface with `load` (called once the
// QApplication exists), runs its three steps and then the event loop. argc and argv are handed
// to Qt unchanged apart from the platform choice. Without any X display it prints one line and
// returns 1. It claims
// MainAppBundleIdentifier on the session bus first: when another process holds it, it asks that
// one to show its settings (not when started with "launchAtLogin"), prints one line and returns
// 0 before anything is loaded. The session bus is waited for 1 s at the most: a bus that does
// not answer by then leaves it unknown whether another copy runs, so the program starts (without
// the bus, when its daemon does not answer at all) and asks every 5 s; when the bus then says that
// another process holds the name, the program ends as Quit does, and a program that runs without
// the bus starts again in the same process to take it.
// SIGTERM, SIGINT and SIGHUP end the program as Quit does, with status 0, at any moment: in the
// event loop, and during start-up once the step under way returns (applicationWillTerminate
// runs when awakeFromNib has); a step that has not returned within a second of the signal is
// not waited for, and the process ends with status 0 all the same. So does the X server going
// away at the end of the session; on a Wayland session, where the X server is the compositor's
// XWayland, the program instead starts again in the same process (same command line) once the
// compositor serves its sockets again within 10 s (a compositor that crashed or restarts), and
// ends with status 0 when it does not. It asks the X session manager never to restart it: the
// autostart entry starts it at login.
// It does not return normally: at the end of the event loop it runs applicationWillTerminate and
// the process exits with the loop's result, without tearing down objects a background thread may
// still be using.
int applicationMain(int argc, char** argv, const InterfaceLoader& load);

// Hides every window of the application except those whose "canHide" property is false and
// those that bypass the window manager (the tray icon's own window).
void hideApplication();
