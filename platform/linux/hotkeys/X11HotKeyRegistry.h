#pragma once

#include "HotKeys.h"

#include <QObject>

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;

// Global hot keys on X11: passive key grabs on the root window.
//
// It keeps an X connection of its own, beside Qt's: key presses of its grabs and keyboard
// mapping changes come to it directly, whatever Qt does with its own events, and the core
// MappingNotify reaches it on every server (a connection that has set up XKB, as Qt's has, is
// not told of every change that way). Its events are read on the main thread.
//
// A combination is grabbed on every key that produces the keysym in the current keymap, and with
// every combination of Caps Lock, Num Lock and Scroll Lock, so that the hot key works whatever
// lock is on. A keysym that no key produces is not grabbed at all: a grab of key code 0 would
// take every key. Grabs are asynchronous, so a press never freezes the keyboard, and checked:
// a combination another client holds fails whole. A change of the keyboard mapping grabs every
// registered combination again on the keys of the new keymap; a combination that can no longer be
// had then is told through its state (Taken), and grabbed again at the next change that lets it.
class X11HotKeyRegistry final : public QObject, public HotKeyRegistry {
    Q_OBJECT

public:
    // Connects to `displayName` (the session's display when null) at the first registration.
    // Without a display every registration fails. `xwayland`: the X server is XWayland, whose grabs see only the keys
    // that the compositor gives to an X11 window.
    explicit X11HotKeyRegistry(const char* displayName = nullptr, bool xwayland = false);
    ~X11HotKeyRegistry() override;

    bool registerHotKey(HotKey* hotKey) override;
    void unregisterHotKey(HotKey* hotKey) override;
    std::uint32_t unshiftedKeysym(std::uint32_t nativeScanCode, int qtKey) const override;
    // False where the X server is XWayland.
    bool seesKeysOfEveryWindow() const override { return !m_xwayland; }

private:
    struct Grab {
        xcb_keycode_t keycode;
        std::uint16_t modifiers;
        bool operator==(const Grab&) const = default;
    };
    struct Registration {
        HotKey* hotKey;
        std::vector<Grab> grabs;
    };

    // Connects at the first call; false when there is no display.
    bool connected();
    void loadKeyboard();
    // Grabs every key and lock combination of `hotKey`'s combination; all or none. Active, Taken
    // (refused) or NoKey.
    HotKeyState grab(HotKey* hotKey, std::vector<Grab>* grabs);
    // Releases the grabs that no registered hot key holds.
    void ungrab(const std::vector<Grab>& grabs);
    std::vector<xcb_keycode_t> keycodesFor(std::uint32_t keysym) const;
    std::uint16_t lockMaskOf(std::uint32_t keysym, const xcb_get_modifier_mapping_reply_t* modifiers) const;
    // Grabs every registration again on the keys of the keymap the server has now; their new
    // states are added to `states`.
    void remap(std::vector<std::pair<HotKey*, HotKeyState>>* states);
    void readEvents();
    void scheduleRead();

    std::optional<std::string> m_displayName; // none: the session's
    bool m_xwayland = false;
    bool m_connectTried = false;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_NONE;
    QSocketNotifier* m_notifier = nullptr;

    xcb_keycode_t m_minKeycode = 0;
    std::uint8_t m_keysymsPerKeycode = 0;
    std::vector<xcb_keysym_t> m_keysyms;
    std::uint16_t m_lockMasks[3] = {}; // Caps Lock, Num Lock, Scroll Lock

    std::vector<Registration> m_registrations;
};
