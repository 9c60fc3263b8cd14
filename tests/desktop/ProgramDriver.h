#pragma once

// Drives the whole program on the test desktop from outside, as a user would: starts and stops
// it, sets up and reads back its fake backlight device and its preferences file, finds its tray
// icon, menu and windows with xdotool and clicks and types into them.
//
// The device is backlight.umockdev's, under the real /sys paths: the test runs under
// umockdev-run, and so does every program it starts. The preferences file is the one under the
// test desktop's XDG_CONFIG_HOME. The program's path comes from the test, which knows its build
// target. Main thread only, like DesktopSupport. Nothing here asserts except the two helpers
// that say so (openMenuFromTray, closeMenu); the others report failure in their result.

#include "DesktopSupport.h"

#include <QByteArray>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace ProgramDriver {

// ---- The fake backlight device ----

// The device's max_brightness.
inline constexpr int maxBrightness = 255;
// The device's raw brightness, or -1 when it cannot be read (not under umockdev-run).
int deviceRaw();
// Writes a raw brightness as the brightness keys or another program would; false on failure.
bool writeDevice(int raw);
// The raw value the program writes for `level` of the backlight range (1.0 to 2.0).
int panelRaw(float level);

// ---- The preferences file ----

// The program's preferences file under the test desktop's XDG_CONFIG_HOME.
QString storePath();
// The value stored under `key` ("name" or "group/name") as a new run would read it, with the
// program's own reader; an invalid QVariant when there is none. Read afresh on every call.
QVariant storedValue(const QString& key);
// The stored level read as the program reads it (a 32-bit float); NaN when there is none.
float storedLevel();
// Replaces the preferences file with `contents` (its directory made if need be): the state a
// start finds. False when it cannot be written.
bool writeStore(const QByteArray& contents);
// A preferences file that holds `level` and nothing else.
bool writeStoredLevel(float level);
// A preferences file that holds `level` (as written: "1.234") and the shortcuts Control+Alt+Up
// (brighter) and Control+Alt+Down (darker).
bool writeStoreWithArrowShortcuts(const char* level);

// ---- Windows ----

// The search that finds the program's windows: by WM_CLASS.
QStringList programWindows();
// The visible windows that `xdotool search` finds with `search`, newest last.
QStringList visibleWindows(const QStringList& search = programWindows());
// A window's geometry in root coordinates; nothing when xdotool cannot tell or it is empty.
std::optional<QRect> geometry(const QString& window);
// The geometries of every window of visibleWindows(search) that has one.
std::vector<QRect> visibleGeometries(const QStringList& search = programWindows());
// The geometry of the first window of visibleWindows(search) that passes `wanted`.
std::optional<QRect> visibleWindow(const std::function<bool(const QString& window, const QRect&)>& wanted,
    const QStringList& search = programWindows());
// The visible window titled exactly `title` (the newest of several), or nothing.
std::optional<QString> windowTitled(const QString& title);
// Its geometry, or nothing.
std::optional<QRect> windowTitledGeometry(const QString& title);
// The window that has the focus as xdotool sees it (an id), empty when it cannot tell.
QString activeWindow();

// The tray icon: the program's window that trayer embedded, no larger than an icon.
std::optional<QRect> trayIcon();
// The open status menu: a popup of the program (override-redirect, as Qt's popups are) wider
// than an icon and lower than the overlay.
std::optional<QRect> openMenu();
// Whether the overlay is up: a visible window of the program as large as the screen.
bool overlayMapped();

// From the menu's top edge to the middle of the slider's row: the menu's frame, the slider's
// margin and half its height.
inline constexpr int sliderRowCentre = 13;
// The slider's row from top to bottom: margins, track and the ticks under it.
inline constexpr int sliderRowHeight = 32;
// The point on the slider's row of the open `menu` where the handle's centre stands at
// `fraction` (0 to 1) of its travel.
QPoint sliderPoint(const QRect& menu, double fraction);

// The point on the slider of display `index` (0 first) in the "Displays" part of the open `menu`,
// below the main slider: a title row, then for each display its name's row and its slider's, as
// wide as the main slider.
QPoint displaySliderPoint(const QRect& menu, int index, double fraction);

// The commands below the slider, in the menu's order.
enum class MenuCommand { settings, about, quit };
// Where a command's row lies in the open menu, counted from the menu's bottom edge.
int commandFromBottom(MenuCommand command);

// ---- Mouse and keyboard ----

// Runs xdotool with `arguments`; true when it succeeds.
bool xdotool(const QStringList& arguments);
// Moves the pointer to `at` and clicks the first button.
bool click(QPoint at);
// Types the key or combination `name` in xdotool's notation ("Up", "ctrl+alt+Down").
bool key(const QString& name);
// Clicks the tray icon and waits for the menu, stored in `*menu`; asserts on failure.
void openMenuFromTray(std::optional<QRect>* menu);
// Escape, and waits for the menu to close; asserts on failure.
void closeMenu();

// ---- The program ----

// The program as a child process with its output forwarded to the test's; stopped at the latest
// when this goes.
class Program {
public:
    Program() = default;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts `executable`, after `prefix` when given (setpriv ..., say), with `environment`;
    // false when it cannot be started. A program still running from before is stopped first.
    bool start(const QString& executable, const QStringList& prefix = {},
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // Ends it and waits: a termination signal, SIGKILL when it has not ended within 5 s.
    void stop();
    // Sends the termination signal and returns.
    void terminate();
    // The exit status when the program has ended or ends within `timeout`, else nothing; a crash
    // reads -1.
    std::optional<int> exitWithin(std::chrono::milliseconds timeout);
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

} // namespace ProgramDriver
