#pragma once

// Support for tests of the whole program on the test desktop: the program as a child process,
// its fake backlight device and preferences file, and its windows found through xdotool.
//
// The program's path comes from the test, which knows its build target. Nothing here asserts;
// each helper reports failure in its result.

#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace ProgramSupport {

// The brightness file of backlight.umockdev's device and its max_brightness.
inline constexpr int maxBrightness = 255;
// The device's raw brightness, or -1 when it cannot be read (not under umockdev-run).
int deviceRaw();
bool writeDevice(int raw);

// The preferences file under the test desktop's XDG_CONFIG_HOME.
QString storePath();
// The level in the preferences file, as a new run would read it; NaN when there is none.
float storedLevel();

// A window's geometry in root coordinates; nothing when xdotool cannot tell.
std::optional<QRect> geometryOf(const QString& window);
// The first visible window that `xdotool search` with `search` finds and whose geometry passes
// `wanted`; by default among the program's windows (WM_CLASS Solvane).
std::optional<QRect> visibleWindow(const std::function<bool(const QRect&)>& wanted,
                                   const QStringList& search = { QStringLiteral("--class"), QStringLiteral("Solvane") });
// The tray icon: the program's window that trayer embedded, no larger than an icon.
std::optional<QRect> trayIcon();
// The open status menu: the program's visible window wider than an icon and lower than a screen.
std::optional<QRect> openMenu();

// Moves the pointer to `at` and clicks the first button.
bool click(QPoint at);

// The program, started from `binary` with its output forwarded to the test's; stopped with a
// termination signal (killed when it does not end in time) at the latest when this goes.
class Program {
public:
    explicit Program(QString binary);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool start();
    void stop();
    bool running() const;

private:
    struct Process;
    QString m_binary;
    std::unique_ptr<Process> m_process;
};

} // namespace ProgramSupport
