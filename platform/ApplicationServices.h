#pragma once

#include <QString>

// The application as the desktop sees it: its windows as a whole, its activation, its end, and
// the two standard windows every desktop program has (the about window and a modal alert).
// Main thread only.
class ApplicationServices {
public:
    virtual ~ApplicationServices() = default;

    // Hides every window of the application except those that must stay up (a window whose
    // "canHide" property is false, such as the dimming overlay) and those outside the window
    // manager's care (the tray icon's own window).
    virtual void hide() = 0;

    // Makes the application the active one even while another program has the focus: its
    // frontmost visible window is raised and given the focus, with the timestamp of the user's
    // last input event, so that a window manager's focus-stealing prevention lets it through.
    // A window shown afterwards and asked for the focus gets it the same way.
    virtual void activateIgnoringOtherApps() = 0;

    // Ends the event loop, also from inside a nested one (an open menu or a modal alert). The
    // process then commits what must be kept and exits with status 0.
    virtual void terminate() = 0;

    // Shows the standard about window: name, version, icon, a one-line description, copyright and
    // licence, all from the application's own information. Not modal. There is one: asked again,
    // the same window comes to the front.
    virtual void orderFrontStandardAboutPanel() = 0;

    // Runs a modal alert with `title`, `informativeText` and one button labelled `button`, and
    // returns once the user has dismissed it. The event loop keeps running meanwhile.
    virtual void runModalAlert(const QString& title, const QString& informativeText, const QString& button) = 0;
};
