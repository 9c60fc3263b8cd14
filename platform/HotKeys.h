#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

// The modifier bits of a shortcut record's flags, as the preferences file keeps them.
namespace RecordModifier {
inline constexpr std::uint64_t Shift = 0x20000;
inline constexpr std::uint64_t Control = 0x40000;
inline constexpr std::uint64_t Alt = 0x80000;
inline constexpr std::uint64_t Super = 0x100000;
} // namespace RecordModifier

// The modifier bits of a key combination's mask, as the hot-key registry takes them.
namespace HotKeyModifier {
inline constexpr std::uint64_t Super = 0x100;
inline constexpr std::uint64_t Shift = 0x200;
inline constexpr std::uint64_t Alt = 0x800;
inline constexpr std::uint64_t Control = 0x1000;
} // namespace HotKeyModifier

// A shortcut record as the preferences keep it: a group with "keyCode" (the X keysym of the key
// without modifiers) and "modifierFlags" (the RecordModifier bits).
struct ShortcutRecord {
    static constexpr const char* keyCodeEntry = "keyCode";
    static constexpr const char* modifierFlagsEntry = "modifierFlags";

    std::int64_t keyCode = 0;
    std::uint64_t modifierFlags = 0;

    // The record in `value`: a dictionary whose entries are whole numbers of 0 or more (as
    // numbers or text; a missing entry reads as 0). Anything else, written into the file from
    // outside, is no record.
    static std::optional<ShortcutRecord> from(const QVariant& value);
    QVariantMap toMap() const;
};

// A key with the modifiers held down with it: the X keysym of the key as it is without any
// modifier (the symbol of its first level: "1" for Shift+1, "a" for A) and a hot-key modifier
// mask.
struct KeyCombo {
    std::int64_t keyCode = 0;
    std::uint64_t modifiers = 0;

    bool operator==(const KeyCombo&) const = default;
};

// Where a registered hot key stands with the desktop.
enum class HotKeyState {
    // A press fires it (as far as the registry can tell).
    Active,
    // Asked for; the desktop has not answered yet (it may be asking the user).
    Waiting,
    // Another program holds the combination (or, where the registry cannot tell the two apart,
    // no key of the keyboard makes it).
    Taken,
    // No key of the keyboard makes the key now: the keymap lacks it (on XWayland, the keymap
    // of the keyboard that typed last). A keymap that has it again makes it Active.
    NoKey,
    // The desktop said no: the user did not confirm it, or the desktop failed.
    NotConfirmed,
    // The desktop never answered within the registry's bound.
    NoAnswer,
};

// A system-wide key combination and what it does. Made by the controller, handed to the registry.
// Main thread only.
class HotKey {
public:
    using Action = std::function<void(HotKey*)>;

    HotKey(QString identifier, KeyCombo combo);

    QString identifier() const { return m_identifier; }
    KeyCombo combo() const { return m_combo; }
    // What the hot key does, as the desktop's shortcut settings show it: "Brighter".
    QString description() const { return m_description; }
    void setDescription(QString description) { m_description = std::move(description); }

    // What a press of the combination does: `action` is called with this hot key.
    void setAction(Action action) { m_action = std::move(action); }
    // Called by the registry, on the main thread, once per key press (auto-repeats included).
    void fire();

    // What happens when the hot key's standing changes after the registry took it: registries
    // that hear back from the desktop later (the user may have to confirm), and those whose grabs
    // fail later (a new keymap). `handler` is called with the new state, on the main thread.
    void setStateHandler(std::function<void(HotKeyState)> handler) { m_stateHandler = std::move(handler); }
    // Called by the registry, on the main thread; the handler hears only of changes.
    void setState(HotKeyState state);
    // Active until a registry says otherwise.
    HotKeyState state() const { return m_state; }

private:
    QString m_identifier;
    KeyCombo m_combo;
    QString m_description;
    Action m_action;
    HotKeyState m_state = HotKeyState::Active;
    std::function<void(HotKeyState)> m_stateHandler;
};

// The desktop's global key combinations: a registered hot key fires whichever application has
// the keyboard focus. Main thread only; the hot keys outlive their registration.
class HotKeyRegistry {
public:
    virtual ~HotKeyRegistry() = default;

    // From now on a press of the hot key's combination anywhere on the desktop fires it.
    // False when the combination cannot be had: another program holds it, or no key of the
    // keyboard produces the keysym. A failed registration leaves nothing behind, and the hot key
    // may still be unregistered harmlessly. True when the registry took it: the hot key's state
    // then says whether it is active or the desktop is still to answer, and changes later (see
    // HotKey::setStateHandler).
    virtual bool registerHotKey(HotKey* hotKey) = 0;

    // Its combination no longer fires it. A hot key that is not registered is ignored.
    virtual void unregisterHotKey(HotKey* hotKey) = 0;

    // The keysym of the key of a key event as it is without modifiers, from the event's native
    // key code where the platform has one and otherwise from Qt's key; 0 when unknown.
    virtual std::uint32_t unshiftedKeysym(std::uint32_t nativeScanCode, int qtKey) const = 0;

    // False where a press reaches the registry only while one of the program's own windows has
    // the keyboard: X11 grabs on a Wayland session see XWayland's windows alone.
    virtual bool seesKeysOfEveryWindow() const { return true; }
};

// Keysyms of the keys the program names. Only the few it needs.
namespace Keysym {
inline constexpr std::uint32_t Escape = 0xff1b;
inline constexpr std::uint32_t BackSpace = 0xff08;
inline constexpr std::uint32_t Delete = 0xffff;
inline constexpr std::uint32_t F1 = 0xffbe;
inline constexpr std::uint32_t F35 = 0xffe0;
inline constexpr std::uint32_t NumLock = 0xff7f;
inline constexpr std::uint32_t ScrollLock = 0xff14;

// Function keys and the keyboard's own brightness, volume and media keys: combinations of their
// own, without a modifier.
bool standsAlone(std::uint32_t keysym);
// A Qt key's X keysym, for platforms where a key event carries no native key code; 0 when the
// key has none the program knows.
std::uint32_t fromQtKey(int qtKey);
// The keysym as a user reads it on a key cap: "A", "↑", "F5", "Brightness Up".
QString displayName(std::uint32_t keysym);
} // namespace Keysym

// A record's flags as a user reads them before the key: "Ctrl+Alt+"; empty without any.
QString modifiersDisplayText(std::uint64_t recordFlags);
// A record's flags and its key as a user reads them: "Ctrl+Alt+↑".
QString comboDisplayText(std::uint32_t keysym, std::uint64_t recordFlags);
