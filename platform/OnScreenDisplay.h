#pragma once

#include <QObject>

// A small display of the brightness level over everything else on the screen, as desktops
// show their own when a brightness key is pressed: the level on the slider's scale and its
// percentage. It goes by itself a moment after the last change it was shown for.
//
// It must never take the keyboard focus or a mouse click from the window the user works in, and
// it shows nothing until it is first asked to: a run that never changes the level unseen makes
// no window for it. Main thread only.
class OnScreenDisplay : public QObject {
    Q_OBJECT

public:
    ~OnScreenDisplay() override = default;

    // How long the display stays up after the last showLevel.
    static constexpr int shownMilliseconds = 1500;

    // Shows `level` (0.0 to 2.0, the slider's scale, 1.0 marked where the darkening begins) with
    // `percent` (0 to 100) as its text, in front of every window, full-screen ones too. Called
    // while it is up, it follows the new level and stays up for shownMilliseconds from now.
    // Where the desktop has a display of its own for the brightness, that one shows `percent`
    // instead. Never fails in a way the caller sees: a display that cannot be shown shows nothing.
    virtual void showLevel(float level, int percent) = 0;
    // Takes the display down at once (the status menu opens, which shows the level itself).
    virtual void hideNow() = 0;
    // Whether the program's own display is on screen now (false while the desktop's shows it).
    virtual bool isShown() const = 0;
};

// Where there is no screen to show on (no display server): shows nothing.
class NoOnScreenDisplay final : public OnScreenDisplay {
public:
    void showLevel(float, int) override {}
    void hideNow() override {}
    bool isShown() const override { return false; }
};
