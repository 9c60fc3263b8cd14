#include "X11HotKeyRegistry.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;
template <typename Reply> ReplyPtr<Reply> owned(Reply* reply)
{
    return ReplyPtr<Reply>(reply, &std::free);
}

std::uint16_t coreModifiers(std::uint64_t hotKeyMask)
{
    std::uint16_t mask = 0;
    if (hotKeyMask & HotKeyModifier::Shift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (hotKeyMask & HotKeyModifier::Control)
        mask |= XCB_MOD_MASK_CONTROL;
    if (hotKeyMask & HotKeyModifier::Alt)
        mask |= XCB_MOD_MASK_1;
    if (hotKeyMask & HotKeyModifier::Super)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

} // namespace

X11HotKeyRegistry::X11HotKeyRegistry(const char* displayName, bool xwayland)
    : m_displayName(displayName ? std::optional<std::string>(displayName) : std::nullopt)
    , m_xwayland(xwayland)
{
}

// Opened at the first use, not when the registry is made: most starts register no hot key, and
// a connection is a round trip to the server and the keyboard's maps two more, before the first
// level.
bool X11HotKeyRegistry::connected()
{
    if (std::exchange(m_connectTried, true))
        return m_connection != nullptr;
    int screenNumber = 0;
    m_connection = xcb_connect(m_displayName ? m_displayName->c_str() : nullptr, &screenNumber);
    if (xcb_connection_has_error(m_connection)) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    m_root = screens.rem > 0 ? screens.data->root : XCB_NONE;
    loadKeyboard();

    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11HotKeyRegistry::readEvents);
    return true;
}

X11HotKeyRegistry::~X11HotKeyRegistry()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

void X11HotKeyRegistry::loadKeyboard()
{
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    m_minKeycode = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    const auto mapping = owned(xcb_get_keyboard_mapping_reply(
        m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count), nullptr));
    const auto modifiers = owned(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    m_keysyms.clear();
    m_keysymsPerKeycode = 0;
    if (mapping) {
        m_keysymsPerKeycode = mapping->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
        m_keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
    }
    m_lockMasks[0] = XCB_MOD_MASK_LOCK;
    m_lockMasks[1] = lockMaskOf(Keysym::NumLock, modifiers.get());
    m_lockMasks[2] = lockMaskOf(Keysym::ScrollLock, modifiers.get());
}

// The modifier bit that a lock key sets, from the modifier mapping: the row that holds a key
// producing it. 0 when no modifier does (no Scroll Lock on many keymaps).
std::uint16_t X11HotKeyRegistry::lockMaskOf(std::uint32_t keysym,
                                            const xcb_get_modifier_mapping_reply_t* modifiers) const
{
    if (!modifiers)
        return 0;
    const std::vector<xcb_keycode_t> keys = keycodesFor(keysym);
    const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(modifiers);
    const int perModifier = modifiers->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t key = map[modifier * perModifier + i];
            if (key != 0 && std::find(keys.begin(), keys.end(), key) != keys.end())
                return static_cast<std::uint16_t>(1u << modifier);
        }
    }
    return 0;
}

std::vector<xcb_keycode_t> X11HotKeyRegistry::keycodesFor(std::uint32_t keysym) const
{
    std::vector<xcb_keycode_t> keys;
    if (keysym == 0 || m_keysymsPerKeycode == 0)
        return keys;
    // The first group's levels: the symbol with and without Shift (and the second pair that some
    // layouts use for AltGr).
    const std::size_t levels = std::min<std::size_t>(m_keysymsPerKeycode, 4);
    for (std::size_t row = 0; row * m_keysymsPerKeycode < m_keysyms.size(); ++row) {
        for (std::size_t level = 0; level < levels; ++level) {
            if (m_keysyms[row * m_keysymsPerKeycode + level] == keysym) {
                keys.push_back(static_cast<xcb_keycode_t>(m_minKeycode + row));
                break;
            }
        }
    }
    return keys;
}

HotKeyState X11HotKeyRegistry::grab(HotKey* hotKey, std::vector<Grab>* grabs)
{
    grabs->clear();
    const KeyCombo combo = hotKey->combo();
    if (!m_connection || m_root == XCB_NONE || combo.keyCode <= 0 || combo.keyCode > 0xffffffff)
        return HotKeyState::Taken;
    const std::vector<xcb_keycode_t> keys = keycodesFor(static_cast<std::uint32_t>(combo.keyCode));
    if (keys.empty())
        return HotKeyState::NoKey;
    const std::uint16_t modifiers = coreModifiers(combo.modifiers);

    std::vector<std::uint16_t> lockCombinations;
    for (unsigned subset = 0; subset < 8; ++subset) {
        std::uint16_t locks = 0;
        for (unsigned lock = 0; lock < 3; ++lock)
            if (subset & (1u << lock))
                locks |= m_lockMasks[lock];
        if (std::find(lockCombinations.begin(), lockCombinations.end(), locks) == lockCombinations.end())
            lockCombinations.push_back(locks);
    }

    std::vector<std::pair<Grab, xcb_void_cookie_t>> requests;
    for (const xcb_keycode_t key : keys) {
        for (const std::uint16_t locks : lockCombinations) {
            const Grab g { key, static_cast<std::uint16_t>(modifiers | locks) };
            requests.emplace_back(g, xcb_grab_key_checked(m_connection, 1, m_root, g.modifiers, g.keycode,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
    }
    bool allTaken = true;
    for (const auto& [g, cookie] : requests) {
        xcb_generic_error_t* error = xcb_request_check(m_connection, cookie);
        if (error)
            allTaken = false;
        else
            grabs->push_back(g);
        std::free(error);
    }
    if (!allTaken) {
        ungrab(*grabs);
        grabs->clear();
    }
    scheduleRead();
    return allTaken ? HotKeyState::Active : HotKeyState::Taken;
}

void X11HotKeyRegistry::ungrab(const std::vector<Grab>& grabs)
{
    if (!m_connection)
        return;
    for (const Grab& g : grabs) {
        // Two of our own hot keys on one combination share its grab.
        const bool shared = std::any_of(m_registrations.begin(), m_registrations.end(), [&](const Registration& r) {
            return std::find(r.grabs.begin(), r.grabs.end(), g) != r.grabs.end();
        });
        if (!shared)
            xcb_ungrab_key(m_connection, g.keycode, m_root, g.modifiers);
    }
    xcb_flush(m_connection);
}

bool X11HotKeyRegistry::registerHotKey(HotKey* hotKey)
{
    if (!hotKey)
        return false;
    unregisterHotKey(hotKey);
    (void)connected();
    std::vector<Grab> grabs;
    const HotKeyState state = grab(hotKey, &grabs);
    if (state != HotKeyState::Active) {
        hotKey->setState(state);
        return false;
    }
    m_registrations.push_back({ hotKey, std::move(grabs) });
    hotKey->setState(HotKeyState::Active);
    return true;
}

void X11HotKeyRegistry::unregisterHotKey(HotKey* hotKey)
{
    const auto found = std::find_if(m_registrations.begin(), m_registrations.end(),
                                    [&](const Registration& r) { return r.hotKey == hotKey; });
    if (found == m_registrations.end())
        return;
    const Registration gone = std::move(*found);
    m_registrations.erase(found);
    ungrab(gone.grabs);
}

std::uint32_t X11HotKeyRegistry::unshiftedKeysym(std::uint32_t nativeScanCode, int qtKey) const
{
    // Asked of the server, not of the keymap kept here: on XWayland the keymap changes with the
    // keyboard that types (sway hands over each keyboard's own), and the key event that comes
    // with the change reaches Qt before the MappingNotify reaches this connection. The server
    // answers with the mapping that the key event was made with. Asking opens the connection,
    // which changes nothing a caller sees.
    const bool open = const_cast<X11HotKeyRegistry*>(this)->connected();
    const xcb_setup_t* setup = open ? xcb_get_setup(m_connection) : nullptr;
    if (setup && nativeScanCode >= setup->min_keycode && nativeScanCode <= setup->max_keycode) {
        const auto mapping = owned(xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, static_cast<xcb_keycode_t>(nativeScanCode), 1),
            nullptr));
        if (mapping && xcb_get_keyboard_mapping_keysyms_length(mapping.get()) > 0) {
            const xcb_keysym_t keysym = xcb_get_keyboard_mapping_keysyms(mapping.get())[0];
            if (keysym != 0)
                return keysym;
        }
    }
    if (nativeScanCode >= m_minKeycode && m_keysymsPerKeycode > 0) {
        const std::size_t at = (nativeScanCode - m_minKeycode) * std::size_t { m_keysymsPerKeycode };
        if (at < m_keysyms.size() && m_keysyms[at] != 0)
            return m_keysyms[at];
    }
    return Keysym::fromQtKey(qtKey);
}

void X11HotKeyRegistry::scheduleRead()
{
    // Replies read meanwhile may have queued events without waking the notifier; they are read
    // from the event loop, never inside a caller's registration.
    QMetaObject::invokeMethod(this, &X11HotKeyRegistry::readEvents, Qt::QueuedConnection);
}

void X11HotKeyRegistry::remap(std::vector<std::pair<HotKey*, HotKeyState>>* states)
{
    // Everything is grabbed again, so shared grabs go too.
    for (Registration& r : m_registrations) {
        for (const Grab& g : r.grabs)
            xcb_ungrab_key(m_connection, g.keycode, m_root, g.modifiers);
        r.grabs.clear();
    }
    loadKeyboard();
    for (Registration& r : m_registrations) {
        // Into a list of its own: the part of a failed grab that was made is released, which it
        // would not be while this registration still listed it.
        std::vector<Grab> grabs;
        const HotKeyState state = grab(r.hotKey, &grabs);
        r.grabs = std::move(grabs);
        states->emplace_back(r.hotKey, state);
    }
}

void X11HotKeyRegistry::readEvents()
{
    if (!m_connection)
        return;
    std::vector<HotKey*> pressed;
    std::vector<std::pair<HotKey*, HotKeyState>> states;
    bool remapPending = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        const auto type = static_cast<std::uint8_t>(event->response_type & 0x7f);
        if (type == XCB_KEY_PRESS) {
            // WORKAROUND: on XWayland the keymap changes with the keyboard that types (sway hands
            // over each keyboard's own, and a virtual keyboard such as wtype's brings a keymap of
            // a few keys), and the press comes right after the change: it is read with the keys
            // of the new keymap, not with the grabs made for the old one.
            if (std::exchange(remapPending, false))
                remap(&states);
            const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
            const std::uint16_t locks = m_lockMasks[0] | m_lockMasks[1] | m_lockMasks[2];
            const auto state = static_cast<std::uint16_t>(press->state & 0xff & ~locks);
            for (const Registration& r : m_registrations) {
                const bool match = std::any_of(r.grabs.begin(), r.grabs.end(), [&](const Grab& g) {
                    return g.keycode == press->detail && static_cast<std::uint16_t>(g.modifiers & ~locks) == state;
                });
                if (match)
                    pressed.push_back(r.hotKey);
            }
        } else if (type == XCB_MAPPING_NOTIFY) {
            const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
            remapPending = remapPending || mapping->request == XCB_MAPPING_KEYBOARD
                || mapping->request == XCB_MAPPING_MODIFIER;
        }
        std::free(event);
    }
    if (xcb_connection_has_error(m_connection)) {
        // The X server is gone: nothing more will come.
        m_notifier->setEnabled(false);
        return;
    }
    if (remapPending)
        remap(&states);
    // Told once every grab is made: a handler may register or unregister. The last state of each.
    for (auto at = states.rbegin(); at != states.rend(); ++at) {
        const bool later = std::any_of(states.rbegin(), at, [&](const auto& s) { return s.first == at->first; });
        if (!later)
            at->first->setState(at->second);
    }
    for (HotKey* hotKey : pressed)
        hotKey->fire();
}
