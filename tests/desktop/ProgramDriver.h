#pragma once

// Drives the whole program on the test desktop from outside, as a user would: starts and stops
// it, finds its tray icon, menu and windows with xdotool and clicks them.

#include "DesktopSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>

namespace ProgramDriver {

// The program as a child process; stopped (SIGTERM, then SIGKILL) at destruction.
class Program {
public:
    ~Program();
    // Starts `executable`, after `prefix` when given (setpriv ..., say), with `environment`.
    void start(const QString& executable, const QStringList& prefix = {},
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    void stop();
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

struct Geometry {
    QRect rect;
    bool ok = false;
};
// Where the X window `window` (an id as xdotool prints it) lies.
Geometry windowGeometry(const QString& window);
// Visible windows of the program by WM_CLASS, newest last.
QStringList visibleWindows();

// The tray icon: the window trayer embedded for us, found by its place inside trayer.
std::optional<QRect> trayIcon();
// The open status menu: the program's visible window that is wider than an icon.
std::optional<QRect> openMenu();
// The overlay: the program's visible window as large as the screen.
bool overlayMapped();

// Moves the pointer to `at` and clicks the first button.
bool click(QPoint at);
// Clicks the tray icon and waits for the menu; asserts on failure.
void openMenuFromTray(std::optional<QRect>* menu);
// Escape, and waits for the menu to close; asserts on failure.
void closeMenu();

} // namespace ProgramDriver
