#pragma once

#include <QMap>
#include <QObject>
#include <QString>

// A front end the desktop itself shows for the program, in place of the tray: on GNOME, the
// program's Shell extension with its slider in Quick Settings. It also holds the program's hot
// keys where the desktop grabs keys for it: the hot-key registry hands their accelerators over
// (publishHotKeys), the front end says which it holds (reportHeld). Where it is on, it also shows
// the level with the desktop's own display (showLevel).
//
// This base is the stand-in where the desktop has none: always Absent. Main thread only; every
// answer from the desktop comes later, through the signals.
class DesktopFrontEnd : public QObject {
    Q_OBJECT

public:
    enum class State {
        Absent,  // no such front end installed, or not known yet
        Off,     // installed but not turned on, or it failed to load
        On,      // turned on and running: it shows the program's controls
    };

    // A hot key by its direction, "StepUp" or "StepDown" (the method a press calls), as a GTK
    // accelerator: "<Control><Shift>Up".
    using Accelerators = QMap<QString, QString>;

    ~DesktopFrontEnd() override = default;

    virtual State state() const { return State::Absent; }
    // Asks the desktop to turn the front end on. Returns at once; stateChanged follows when the
    // desktop has done so. Nothing happens where there is none to turn on.
    virtual void turnOn() { }

    // The hot keys the front end is to hold; publishedHotKeysChanged when they change.
    void publishHotKeys(const Accelerators& accelerators);
    Accelerators publishedHotKeys() const { return m_published; }

    // The front end's answer: for each direction, whether the desktop granted its grab. An empty
    // map: it holds none (it is going away). Sends heldReported.
    void reportHeld(const QMap<QString, bool>& held) { emit heldReported(held); }

    // Asks the front end to show `level` (0.0 to 2.0, the slider's scale) with `percent` (0 to
    // 100) in the desktop's own level display. Sends levelShown, which goes on to the front end;
    // it shows nothing where the user is looking at its own slider. Returns at once.
    void showLevel(float level, int percent) { emit levelShown(level, percent); }

signals:
    void stateChanged();
    void publishedHotKeysChanged();
    void heldReported(const QMap<QString, bool>& held);
    void levelShown(float level, int percent);

private:
    Accelerators m_published;
};
