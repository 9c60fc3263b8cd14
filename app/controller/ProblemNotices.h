#pragma once

#include "HotKeys.h"
#include "PanelBrightness.h"
#include "UserNotices.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <map>

class OverlayWindow;
class DesktopFrontEnd;
class PreferencesStore;

// Tells the user, once each, what keeps the program from doing its work, with what helps:
//   - no tray a few seconds after the start (the icon and its menu cannot appear; the hot keys,
//     solvanectl and a second start from the application menu still reach the program). A tray
//     that comes later (a panel that comes up late at login), or a front end that the desktop
//     shows in its place, withdraws the notice: both are looked for every watch interval until
//     the watch limit has passed;
//   - the backlight cannot be written (no device, or neither the file nor the session manager
//     accepts the write); dimming with the overlay goes on;
//   - nothing can darken the picture (no compositor and no gamma ramps) while a level of the
//     overlay range wants it, still so a few seconds later (a compositor may come up after the
//     program at login);
//   - a shortcut cannot be had: another program holds it, the desktop did not confirm it, or the
//     desktop never answered; once for each combination and reason, again only after it worked;
//   - the preferences cannot be saved, or their file is there but cannot be read (and is not
//     replaced). Then the store is asked again, every retry interval, until a commit succeeds;
//     a failure after that success is told again.
// The program keeps running in every case. Main thread; the store's commits are learnt of on its
// writer thread and handled here on the main thread.
class ProblemNotices : public QObject {
    Q_OBJECT

public:
    struct Timing {
        std::chrono::milliseconds trayCheckDelay { 3000 };
        std::chrono::milliseconds saveRetryInterval { 2000 };
        std::chrono::milliseconds trayWatchInterval { 1000 };
        // Long after the notice has left the screen; a desktop's list of notices may keep it.
        std::chrono::milliseconds trayWatchLimit { 300000 };
        std::chrono::milliseconds darkeningCheckDelay { 3000 };
    };

    // `notices` and `preferences` outlive this object.
    ProblemNotices(UserNotices& notices, PreferencesStore& preferences, Timing timing);
    ProblemNotices(UserNotices& notices, PreferencesStore& preferences)
        : ProblemNotices(notices, preferences, Timing {})
    {
    }
    ~ProblemNotices() override;

    ProblemNotices(const ProblemNotices&) = delete;
    ProblemNotices& operator=(const ProblemNotices&) = delete;

    // Looks for a tray once the tray check delay has passed; the desktop's tray may come up
    // after the program at login.
    void checkTrayLater();
    // A front end that the desktop shows in place of the tray: while it is on, no tray is missed.
    // It outlives this object.
    void setFrontEnd(const DesktopFrontEnd& frontEnd) { m_frontEnd = &frontEnd; }
    // What a write of the panel brightness came to.
    void backlightWritten(PanelBrightness::WriteOutcome outcome);
    // A level wants `overlay` darkened; it is looked at again after the check delay. `overlay`
    // outlives this object.
    void darkeningWanted(const OverlayWindow& overlay);
    // Where the hot key of `combination` (as the user reads it: "Ctrl+Alt+↑") stands now.
    void hotKeyState(const QString& combination, HotKeyState state);

signals:
    // From the store's writer thread: a commit finished.
    void commitReported(bool committed);

private:
    void checkTray();
    void watchTray();
    void commitFinished(bool committed);

    UserNotices& m_notices;
    PreferencesStore& m_preferences;
    Timing m_timing;
    const DesktopFrontEnd* m_frontEnd = nullptr;
    QTimer m_saveRetry;
    QTimer m_trayWatch;
    QElapsedTimer m_sinceNoTrayTold;
    UserNotices::NoticeId m_noTrayNotice = 0;
    bool m_toldNoTray = false;
    bool m_toldBacklight = false;
    bool m_toldUnsaved = false;
    bool m_darkeningCheck = false;
    // The combinations whose trouble was told, with the trouble.
    std::map<QString, HotKeyState> m_toldHotKeys;
};
