#pragma once

#include "HotKeys.h"

#include <QVariant>
#include <QWidget>

#include <cstdint>

class QLabel;
class QPushButton;
class QToolButton;

// A control that records one key combination for a global hot key and holds it as a shortcut
// record: a dictionary with "keyCode" (the X keysym of the key without modifiers) and
// "modifierFlags" (Shift 0x20000, Control 0x40000, Alt 0x80000, Super 0x100000).
//
// A click starts a recording; while it runs, the control has the keyboard to itself, so that
// combinations the window manager or our own hot keys would take still reach it. The first key
// pressed with a modifier ends it with that combination; function keys and the keyboard's own
// brightness and media keys need none. Escape ends it without a change, Backspace or Delete
// clears it, and so does the clear button. A combination without a modifier is refused and the
// recording goes on. Every end of a recording, whatever its outcome, sends recordingEnded.
// Main thread only.
class ShortcutRecorder : public QWidget {
    Q_OBJECT

public:
    // `registry` tells the keysym of a pressed key; it outlives the control.
    explicit ShortcutRecorder(const HotKeyRegistry& registry, QWidget* parent = nullptr);

    // The record held, or an invalid QVariant when the control holds no combination.
    QVariant objectValue() const;
    // Shows `record`; anything but a record with a key (an invalid QVariant among them) empties
    // the control. Sends nothing.
    void setObjectValue(const QVariant& record);

    // Why a combination could not be had: another program holds it (or no key makes it), the
    // desktop asked the user, who did not confirm it, or the desktop never answered.
    enum class Unavailability { Taken, NoKey, NotConfirmed, NoAnswer };

    // Shows that the combination could not be registered, and why.
    void setUnavailable(bool unavailable, Unavailability why = Unavailability::Taken);
    bool isUnavailable() const { return m_unavailable; }
    // Shows where the registered combination stands: working, waiting for the desktop's answer,
    // or unavailable and why.
    void showState(HotKeyState state);
    bool isWaiting() const { return m_waiting; }

    bool isRecording() const { return m_recording; }
    void startRecording();

    // The text the control shows now.
    QString displayText() const;

signals:
    void recordingEnded(ShortcutRecorder* recorder);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void handleKey(const QKeyEvent& event);
    void endRecording();
    void updateView(std::uint64_t heldModifiers = 0);

    const HotKeyRegistry& m_registry;
    QPushButton* m_field = nullptr;
    QToolButton* m_clear = nullptr;
    QLabel* m_note = nullptr;
    // Under the note of a combination another program holds: that it is kept all the same.
    QLabel* m_kept = nullptr;
    bool m_recording = false;
    bool m_unavailable = false;
    bool m_waiting = false;
    Unavailability m_why = Unavailability::Taken;
    bool m_refused = false;
    bool m_hasRecord = false;
    std::uint32_t m_keysym = 0;
    std::uint64_t m_flags = 0;
};
