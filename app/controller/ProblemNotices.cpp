/*
 * Turns reports from the rest of the program into notices, and keeps a flag or a map entry for
 * each trouble so that repeated reports stay quiet. Some reports are acted on at once; a missing
 * tray and a picture that cannot be darkened are looked at again after a delay. Two repeating
 * timers run only while something is wrong: one looks for a tray that comes late, the other asks
 * the store to save again. Apart from the commit observer, which only emits a signal, everything
 * here runs on the main thread.
 */
#include "ProblemNotices.h"

#include "OverlayWindow.h"
#include "DesktopFrontEnd.h"
#include "PreferencesStore.h"
#include "UserNotices.h"

#include <QDir>

ProblemNotices::ProblemNotices(UserNotices& notices, PreferencesStore& preferences, Timing timing)
    : m_notices(notices)
    , m_preferences(preferences)
    , m_timing(timing)
{
    m_saveRetry.setInterval(m_timing.saveRetryInterval);
    m_trayWatch.setInterval(m_timing.trayWatchInterval);
    connect(&m_trayWatch, &QTimer::timeout, this, &ProblemNotices::watchTray);
    // Without a change of its own the store writes nothing more, so it is asked again.
    connect(&m_saveRetry, &QTimer::timeout, this, [this] { (void)m_preferences.synchronize(); });
    // Queued: the writer thread reports, the main thread handles. The observer goes before this
    // object does (see the destructor), and Qt drops the queued calls of an object that is gone.
    connect(this, &ProblemNotices::commitReported, this, &ProblemNotices::commitFinished, Qt::QueuedConnection);
    // Runs on the store's writer thread, so it touches no member and only emits; the queued
    // connection above carries the result over.
    m_preferences.setCommitObserver([this](bool committed) { emit commitReported(committed); });
}

ProblemNotices::~ProblemNotices()
{
    // The observer holds a bare pointer to this object, so it is taken back first, while the
    // members and the signal still exist.
    m_preferences.setCommitObserver(nullptr);
}

void ProblemNotices::checkTrayLater()
{
    // With this object as context, the call is dropped if the object is destroyed before the delay
    // is over.
    QTimer::singleShot(m_timing.trayCheckDelay, this, &ProblemNotices::checkTray);
}

void ProblemNotices::checkTray()
{
    // The front end is optional: until setFrontEnd is called the pointer is null and the tray
    // alone counts.
    if (m_toldNoTray || m_notices.trayHostPresent()
        || (m_frontEnd && m_frontEnd->state() == DesktopFrontEnd::State::On))
        return;
    m_toldNoTray = true;
    // The watch limit is measured from the notice, not from the start of the program.
    m_sinceNoTrayTold.start();
    m_trayWatch.start();
    m_noTrayNotice = m_notices.notify(tr("Solvane has no icon here"),
                     tr("This desktop shows no system tray, so the icon and its slider cannot appear. Solvane "
                        "still runs: its brightness shortcuts and solvanectl change the level, and starting "
                        "Solvane again from the application menu opens its settings. On GNOME, the "
                        "AppIndicator extension adds a tray; the icon appears as soon as there is one."));
}

void ProblemNotices::watchTray()
{
    // m_toldNoTray stays set after the withdrawal, so a tray that vanishes later is not reported
    // again.
    if (m_notices.trayHostPresent() || (m_frontEnd && m_frontEnd->state() == DesktopFrontEnd::State::On)) {
        m_notices.withdraw(m_noTrayNotice);
        m_trayWatch.stop();
        return;
    }
    // Tested after the look for a tray, so the last tick still withdraws the notice if a tray has
    // come. By default that is one look a second for about five minutes; afterwards the notice is
    // left as it is.
    if (m_sinceNoTrayTold.hasExpired(m_timing.trayWatchLimit.count()))
        m_trayWatch.stop();
}

void ProblemNotices::backlightWritten(PanelBrightness::WriteOutcome outcome)
{
    // A later successful write does not clear the flag: one backlight notice is the most a run
    // gives, whichever failure comes first.
    if (outcome == PanelBrightness::WriteOutcome::Written || m_toldBacklight)
        return;
    m_toldBacklight = true;
    // Only a missing panel has its own text; any other failed outcome gets the one about
    // permissions below.
    if (outcome == PanelBrightness::WriteOutcome::NoPanel) {
        m_notices.notify(tr("Solvane found no backlight to set"),
                         tr("No screen reports one under /sys/class/backlight. External monitors follow the "
                            "slider's upper half where they answer over DDC/CI (ddcutil detect lists them); "
                            "dimming with the overlay works on every screen."));
        return;
    }
    m_notices.notify(tr("Solvane may not change the backlight"),
                     tr("Neither the backlight's file under /sys/class/backlight nor systemd-logind accepted "
                        "the change. It works in a local session that logind manages, or as a member of the "
                        "video group where the system's udev rules give that group the backlight. Dimming "
                        "with the overlay keeps working."));
}

void ProblemNotices::darkeningWanted(const OverlayWindow& overlay)
{
    // The flag means both "a look is pending" and "already told". Calls that come in quick
    // succession, as while the slider is dragged, therefore start a single timer.
    if (m_darkeningCheck || overlay.canDarken())
        return;
    m_darkeningCheck = true;
    QTimer::singleShot(m_timing.darkeningCheckDelay, this, [this, &overlay] {
        // Nothing to tell if the overlay has become able to darken, or if its layer is no longer
        // meant to be visible because the level went back up. Clearing the flag lets a later call
        // start a new check; after a notice it stays set.
        if (overlay.canDarken() || !(overlay.layerOpacity() > 0.0f)) {
            m_darkeningCheck = false;
            return;
        }
        m_notices.notify(tr("Solvane cannot darken the screen"),
                         overlay.problem() + QLatin1Char(' ')
                             + tr("Below the middle of the slider only the backlight is held low."));
    });
}

void ProblemNotices::hotKeyState(const QString& combination, HotKeyState state)
{
    // Forgetting the combination once it works is what lets a later failure be told again. Taken,
    // Active, Taken gives two notices.
    if (state == HotKeyState::Active) {
        m_toldHotKeys.erase(combination);
        return;
    }
    // Waiting is no result yet, so it leaves the record alone: Taken, Waiting, Taken gives one
    // notice.
    if (state == HotKeyState::Waiting)
        return;
    const auto told = m_toldHotKeys.find(combination);
    if (told != m_toldHotKeys.end() && told->second == state)
        return;
    m_toldHotKeys[combination] = state;
    const QString summary = tr("Solvane cannot use the shortcut %1").arg(combination);
    switch (state) {
    case HotKeyState::Taken:
        m_notices.notify(summary, tr("Another program holds this combination, or no key of the keyboard makes it, so "
                                     "it does not change the brightness for now. Solvane keeps it and takes it as "
                                     "soon as it is free; to use another one, record it in Solvane's settings."));
        return;
    case HotKeyState::NoKey:
        m_notices.notify(summary, tr("No key of the keyboard's current layout makes it. On a Wayland desktop that is "
                                     "the layout of the keyboard that typed last, and a virtual keyboard (wtype, an "
                                     "on-screen keyboard) brings one of its own; the shortcut works again once a "
                                     "keyboard with that key types."));
        return;
    case HotKeyState::NotConfirmed:
        m_notices.notify(summary, tr("The desktop did not confirm it. Record it again in Solvane's settings to be "
                                     "asked again, or bind \"solvanectl up\" and \"solvanectl down\" in the "
                                     "desktop's own shortcut settings."));
        return;
    case HotKeyState::NoAnswer:
        m_notices.notify(summary, tr("Solvane asked the desktop for it and got no answer. It asks again when the "
                                     "shortcut is recorded again or the desktop's portal restarts; \"solvanectl up\" "
                                     "and \"solvanectl down\" work meanwhile."));
        return;
    // Both have returned above. They are listed in place of a default, so that a compiler which
    // checks switches can point out a state added later.
    case HotKeyState::Active:
    case HotKeyState::Waiting:
        return;
    }
}

void ProblemNotices::commitFinished(bool committed)
{
    // Success ends the retries and re-arms the notice: two failures, a commit and another failure
    // give two notices in all.
    if (committed) {
        m_saveRetry.stop();
        m_toldUnsaved = false;
        return;
    }
    // Starting a running timer would begin its interval anew, and failures arriving faster than
    // the interval would then put the retry off again and again.
    if (!m_saveRetry.isActive())
        m_saveRetry.start();
    if (m_toldUnsaved)
        return;
    m_toldUnsaved = true;
    // The retries go on in both cases; only the text differs, since here the file is left
    // untouched instead of failing to be written.
    if (m_preferences.fileUnreadable()) {
        m_notices.notify(tr("Solvane cannot read its settings"),
                         tr("%1 is there, but Solvane may not read it (its permissions or its owner keep Solvane "
                            "out), so Solvane leaves it as it is and keeps the level in memory. Once the file can "
                            "be read, Solvane saves the level into it.")
                             .arg(QDir::toNativeSeparators(m_preferences.filePath())));
        return;
    }
    m_notices.notify(tr("Solvane cannot save its settings"),
                     tr("Writing %1 failed (a folder that cannot be made, a read-only or full disk, or a "
                        "folder in the file's place). Solvane keeps running and saves them as soon as that "
                        "works again.")
                         .arg(QDir::toNativeSeparators(m_preferences.filePath())));
}
