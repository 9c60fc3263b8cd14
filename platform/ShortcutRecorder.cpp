/*
 * Turns raw key events into a keysym with modifier flags, and shows that combination together with
 * any trouble it has. While m_recording is set, the event filter on the field hands key presses to
 * handleKey, which accepts, clears, cancels or refuses them. Accepting, clearing and cancelling go
 * through endRecording, which repaints and then emits recordingEnded; a refusal or a bare modifier
 * leaves the recording running. setObjectValue, setUnavailable and showState bring state in from
 * outside and emit nothing. Changes become visible through updateView, which derives the texts
 * from the members and the modifiers held.
 */
#include "ShortcutRecorder.h"

#include "HotKeys.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Keeps just the four modifiers a record can hold. Others, such as Qt's keypad flag, are dropped,
// so a keypad key pressed alone counts as having no modifier. Ctrl+Shift gives 0x40000 | 0x20000 =
// 0x60000.
std::uint64_t recordFlagsOf(Qt::KeyboardModifiers modifiers)
{
    std::uint64_t flags = 0;
    if (modifiers & Qt::ShiftModifier)
        flags |= RecordModifier::Shift;
    if (modifiers & Qt::ControlModifier)
        flags |= RecordModifier::Control;
    if (modifiers & Qt::AltModifier)
        flags |= RecordModifier::Alt;
    if (modifiers & Qt::MetaModifier)
        flags |= RecordModifier::Super;
    return flags;
}

// Keys that cannot complete a combination: handleKey only refreshes the display for them.
// Qt::Key_unknown is among them, so a key Qt cannot name is passed over instead of being refused.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_unknown:
        return true;
    default:
        return false;
    }
}

// The short line under the field. Taken leaves the switch and gets the final return, which also
// covers a value outside the enum.
QString unavailabilityNote(ShortcutRecorder::Unavailability why)
{
    switch (why) {
    case ShortcutRecorder::Unavailability::NotConfirmed:
        return ShortcutRecorder::tr("Not confirmed by the desktop.");
    case ShortcutRecorder::Unavailability::NoAnswer:
        return ShortcutRecorder::tr("The desktop did not answer.");
    case ShortcutRecorder::Unavailability::NoKey:
        return ShortcutRecorder::tr("No key of the keyboard makes it now.");
    case ShortcutRecorder::Unavailability::Taken:
        break;
    }
    return ShortcutRecorder::tr("In use by another program.");
}

QString unavailabilityTip(ShortcutRecorder::Unavailability why)
{
    switch (why) {
    case ShortcutRecorder::Unavailability::NotConfirmed:
        return ShortcutRecorder::tr("The desktop asked whether Solvane may have this shortcut and the answer was "
                                    "no. Record it again to be asked again, or set it in the desktop's shortcut "
                                    "settings.");
    case ShortcutRecorder::Unavailability::NoKey:
        return ShortcutRecorder::tr("The keyboard's current layout has no key for it. On a Wayland desktop the "
                                    "layout is that of the keyboard that typed last: a virtual keyboard (wtype, an "
                                    "on-screen keyboard) brings a layout of its own. The shortcut works again once a "
                                    "keyboard with that key types.");
    case ShortcutRecorder::Unavailability::NoAnswer:
        return ShortcutRecorder::tr("Solvane asked the desktop for this shortcut and heard nothing back. It asks "
                                    "again when you record it again or when the desktop's portal restarts.");
    case ShortcutRecorder::Unavailability::Taken:
        break;
    }
    return ShortcutRecorder::tr("Another program holds this combination, or no key of the keyboard makes it. "
                                "Solvane keeps it and takes it once it is free; or record another one.");
}

} // namespace

ShortcutRecorder::ShortcutRecorder(const HotKeyRegistry& registry, QWidget* parent)
    : QWidget(parent)
    , m_registry(registry)
    , m_field(new QPushButton(this))
    , m_clear(new QToolButton(this))
    , m_note(new QLabel(this))
    , m_kept(new QLabel(this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->addWidget(m_field, 1);
    row->addWidget(m_clear);
    column->addLayout(row);
    column->addWidget(m_note);
    column->addWidget(m_kept);

    m_field->setObjectName(QStringLiteral("field"));
    // Room for a long combination, so that the field need not grow when one is recorded.
    m_field->setMinimumWidth(m_field->fontMetrics().horizontalAdvance(QStringLiteral("Ctrl+Alt+Shift+Brightness Up")));
    m_field->installEventFilter(this);
    m_clear->setObjectName(QStringLiteral("clear"));
    m_clear->setIcon(QIcon::fromTheme(QStringLiteral("edit-clear")));
    m_clear->setText(QStringLiteral("✕"));
    m_clear->setToolTip(tr("Clear the shortcut"));
    m_clear->setAccessibleName(tr("Clear the shortcut"));
    m_note->setObjectName(QStringLiteral("note"));
    // One line: the settings window grows by it, and a wrapped label would be cut instead.
    m_note->setWordWrap(false);
    m_note->setVisible(false);
    QFont small = m_note->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_note->setFont(small);
    m_kept->setObjectName(QStringLiteral("kept"));
    m_kept->setWordWrap(false);
    m_kept->setVisible(false);
    m_kept->setFont(small);

    connect(m_field, &QPushButton::clicked, this, [this] {
        if (!m_recording)
            startRecording();
    });
    // The record is emptied before the signal, so a receiver that reads objectValue gets an
    // invalid QVariant. During a recording endRecording repaints and emits; otherwise both happen
    // here, so each path emits once.
    connect(m_clear, &QToolButton::clicked, this, [this] {
        m_hasRecord = false;
        m_keysym = 0;
        m_flags = 0;
        if (m_recording)
            endRecording();
        else {
            updateView();
            emit recordingEnded(this);
        }
    });
    updateView();
}

QVariant ShortcutRecorder::objectValue() const
{
    if (!m_hasRecord)
        return {};
    return ShortcutRecord { m_keysym, m_flags }.toMap();
}

void ShortcutRecorder::setObjectValue(const QVariant& record)
{
    const std::optional<ShortcutRecord> parsed = ShortcutRecord::from(record);
    // The range is checked before the cast to 32 bits: a keyCode of 0x100000041 would otherwise be
    // cut to 0x41 and pass for another key. Zero is rejected because it stands for no key.
    m_hasRecord = parsed && parsed->keyCode > 0 && parsed->keyCode <= 0xffffffff;
    m_keysym = m_hasRecord ? static_cast<std::uint32_t>(parsed->keyCode) : 0;
    m_flags = m_hasRecord ? parsed->modifierFlags : 0;
    updateView();
}

// A verdict ends the wait for one, so m_waiting is cleared whichever way it went. m_why only
// matters while m_unavailable is true.
void ShortcutRecorder::setUnavailable(bool unavailable, Unavailability why)
{
    m_unavailable = unavailable;
    m_waiting = false;
    m_why = why;
    updateView();
}

void ShortcutRecorder::showState(HotKeyState state)
{
    switch (state) {
    case HotKeyState::Active:
        setUnavailable(false);
        return;
    // Set directly, because setUnavailable would clear m_waiting.
    case HotKeyState::Waiting:
        m_unavailable = false;
        m_waiting = true;
        updateView();
        return;
    case HotKeyState::Taken:
        setUnavailable(true, Unavailability::Taken);
        return;
    case HotKeyState::NoKey:
        setUnavailable(true, Unavailability::NoKey);
        return;
    case HotKeyState::NotConfirmed:
        setUnavailable(true, Unavailability::NotConfirmed);
        return;
    case HotKeyState::NoAnswer:
        setUnavailable(true, Unavailability::NoAnswer);
        return;
    }
}

// m_recording is set first, since the event filter ignores the field's events without it. The grab
// sends keys to the field, where the filter sees them; endRecording must release it.
void ShortcutRecorder::startRecording()
{
    m_recording = true;
    m_refused = false;
    m_field->setDown(true);
    m_field->setFocus(Qt::OtherFocusReason);
    m_field->grabKeyboard();
    updateView();
}

// m_recording drops before the keyboard is released, so a focus loss arriving from here on cannot
// end the recording a second time. The signal comes last, when the record and the display are
// settled and a receiver may read them or start anew.
void ShortcutRecorder::endRecording()
{
    m_recording = false;
    m_refused = false;
    m_field->releaseKeyboard();
    m_field->setDown(false);
    updateView();
    emit recordingEnded(this);
}

bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_field || !m_recording)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Every key is the recording's, not an application shortcut's.
        event->accept();
        return true;
    case QEvent::KeyPress:
        handleKey(static_cast<const QKeyEvent&>(*event));
        return true;
    // Qt reports the modifiers left after the event: letting go of Ctrl while Shift is down
    // changes the display to Shift alone, and letting go of both brings back the prompt.
    case QEvent::KeyRelease:
        if (m_recording)
            updateView(recordFlagsOf(static_cast<const QKeyEvent&>(*event).modifiers()));
        return true;
    // Losing focus ends the recording with the record unchanged. Returning false lets the button
    // handle the event as well.
    case QEvent::FocusOut:
        endRecording();
        return false;
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void ShortcutRecorder::handleKey(const QKeyEvent& event)
{
    const std::uint64_t flags = recordFlagsOf(event.modifiers());
    if (isModifierKey(event.key())) {
        updateView(flags);
        return;
    }
    // Escape, Backspace and Delete are commands only without a modifier; Ctrl+Delete or
    // Shift+Escape falls through and is recorded like other combinations.
    if (flags == 0 && event.key() == Qt::Key_Escape) {
        endRecording();
        return;
    }
    if (flags == 0 && (event.key() == Qt::Key_Backspace || event.key() == Qt::Key_Delete)) {
        m_hasRecord = false;
        m_keysym = 0;
        m_flags = 0;
        endRecording();
        return;
    }
    // The registry supplies the keysym the key has without modifiers, so Shift is stored in the
    // flags and not a second time in the keysym. Zero is refused even with modifiers, since a
    // record with keysym 0 counts as empty. A plain letter is refused unless standsAlone allows
    // it.
    const std::uint32_t keysym = m_registry.unshiftedKeysym(event.nativeScanCode(), event.key());
    if (keysym == 0 || (flags == 0 && !Keysym::standsAlone(keysym))) {
        m_refused = true;
        updateView(flags);
        return;
    }
    m_hasRecord = true;
    m_keysym = keysym;
    m_flags = flags;
    // What was known about availability concerned the previous combination. It is reset before
    // endRecording, which would otherwise paint the old note beside the new keys.
    m_unavailable = false;
    m_waiting = false;
    endRecording();
}

QString ShortcutRecorder::displayText() const
{
    return m_field->text();
}

// Called without an argument it shows no held modifiers. While recording, the field shows the
// prompt or the held modifiers, never the old record, which stays stored in case of a cancel.
void ShortcutRecorder::updateView(std::uint64_t heldModifiers)
{
    if (m_recording) {
        m_field->setText(heldModifiers ? modifiersDisplayText(heldModifiers) + QStringLiteral("…")
                                       : tr("Type a shortcut…"));
    } else if (m_hasRecord) {
        m_field->setText(comboDisplayText(m_keysym, m_flags));
    } else {
        m_field->setText(tr("Click to record"));
    }
    m_clear->setEnabled(m_hasRecord);
    QString note;
    // At most one note applies: the refusal hint during a recording, otherwise unavailability
    // before waiting. m_refused survives later modifier presses, so the hint stays until the
    // recording ends.
    if (m_recording && m_refused)
        note = tr("Add Ctrl, Alt, Shift or Super, or press Escape.");
    else if (!m_recording && m_hasRecord && m_unavailable)
        note = unavailabilityNote(m_why);
    else if (!m_recording && m_hasRecord && m_waiting)
        note = tr("Waiting for the desktop's answer…");
    m_note->setText(note);
    QString tip;
    if (m_unavailable && !m_recording)
        tip = unavailabilityTip(m_why);
    m_note->setToolTip(tip);
    m_note->setVisible(!note.isEmpty());
    // Only a combination held elsewhere gets this second line; the other reasons have their whole
    // explanation in the note and its tip.
    const bool kept = !m_recording && m_hasRecord && m_unavailable && m_why == Unavailability::Taken;
    m_kept->setText(kept ? tr("Kept: it works as soon as that program lets it go.") : QString());
    m_kept->setToolTip(tip);
    m_kept->setVisible(kept);
}
