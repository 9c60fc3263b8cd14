#pragma once

#include "PanelBrightness.h"

#include <QObject>
#include <QTimer>

#include <chrono>

class DesktopFrontEnd;
class PreferencesStore;
class UserNotices;

// Tells the user, once each, what keeps the program from doing its work, with what helps:
//   - no tray a few seconds after the start (the icon and its menu cannot appear; the hot keys,
//     solvanectl and a second start from the application menu still reach the program);
//   - the backlight cannot be written (no device, or neither the file nor the session manager
//     accepts the write); dimming with the overlay goes on;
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

signals:
    // From the store's writer thread: a commit finished.
    void commitReported(bool committed);

private:
    void checkTray();
    void commitFinished(bool committed);

    UserNotices& m_notices;
    PreferencesStore& m_preferences;
    Timing m_timing;
    const DesktopFrontEnd* m_frontEnd = nullptr;
    QTimer m_saveRetry;
    bool m_toldNoTray = false;
    bool m_toldBacklight = false;
    bool m_toldUnsaved = false;
};
