// The X11 hot-key registry on a private X server: keys pressed with xdotool, other programs'
// grabs made from X connections of the test's own, keymap changes with xmodmap and setxkbmap.
#include "DesktopSupport.h"
#include "X11HotKeyRegistry.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace DesktopSupport;

namespace {

constexpr std::uint32_t upKeysym = 0xff52;
constexpr std::uint32_t downKeysym = 0xff54;
constexpr std::uint32_t leftKeysym = 0xff51;
constexpr std::uint32_t zKeysym = 0x7a;
constexpr std::uint64_t controlAlt = HotKeyModifier::Control | HotKeyModifier::Alt;
constexpr std::uint16_t coreControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// The keyboard LEDs of the lock keys in the server's LED mask.
constexpr std::uint32_t capsLockLed = 0x1;
constexpr std::uint32_t numLockLed = 0x2;

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;
template <typename Reply> ReplyPtr<Reply> owned(Reply* reply)
{
    return ReplyPtr<Reply>(reply, &std::free);
}

// Another program on the same X server: an X connection of its own that grabs keys on the root
// window, as a desktop's shortcut daemon would.
class OtherClient {
public:
    OtherClient()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~OtherClient() { xcb_disconnect(m_connection); }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    bool connected() const { return m_root != XCB_NONE; }

    // Every key code whose keysyms include `keysym`, in the server's current keymap.
    std::vector<xcb_keycode_t> keycodesOf(std::uint32_t keysym) const
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        const auto mapping = keyboardMapping();
        std::vector<xcb_keycode_t> keys;
        if (!mapping || mapping->keysyms_per_keycode == 0)
            return keys;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
        for (int i = 0; i < length; ++i) {
            const auto key = static_cast<xcb_keycode_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
            if (syms[i] == keysym && (keys.empty() || keys.back() != key))
                keys.push_back(key);
        }
        return keys;
    }

    // The key codes that produce no symbol at all.
    std::vector<xcb_keycode_t> unusedKeycodes() const
    {
        std::vector<xcb_keycode_t> keys;
        for (int key = xcb_get_setup(m_connection)->min_keycode; key <= xcb_get_setup(m_connection)->max_keycode; ++key)
            keys.push_back(static_cast<xcb_keycode_t>(key));
        const auto mapping = keyboardMapping();
        if (!mapping)
            return {};
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
        const int perKey = mapping->keysyms_per_keycode;
        std::erase_if(keys, [&](xcb_keycode_t key) {
            const int row = key - xcb_get_setup(m_connection)->min_keycode;
            for (int i = row * perKey; i < (row + 1) * perKey && i < length; ++i)
                if (syms[i] != 0)
                    return true;
            return false;
        });
        return keys;
    }

    // The modifier bit of the Num Lock key in the server's modifier mapping; 0 when none.
    std::uint16_t numLockMask() const
    {
        const std::vector<xcb_keycode_t> numLock = keycodesOf(Keysym::NumLock);
        const auto modifiers = owned(
            xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
        if (!modifiers)
            return 0;
        const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(modifiers.get());
        for (int i = 0; i < 8 * modifiers->keycodes_per_modifier; ++i)
            for (const xcb_keycode_t key : numLock)
                if (map[i] != 0 && map[i] == key)
                    return static_cast<std::uint16_t>(1u << (i / modifiers->keycodes_per_modifier));
        return 0;
    }

    // No lock on, Caps Lock, Num Lock, both.
    std::vector<std::uint16_t> lockVariants() const
    {
        const std::uint16_t numLock = numLockMask();
        return { 0, XCB_MOD_MASK_LOCK, numLock, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLock) };
    }

    // Grabs `modifiers` with each of `lockStates` on every key producing `keysym`; the number
    // of grabs the server refused (BadAccess: someone else holds them).
    int grab(std::uint32_t keysym, std::uint16_t modifiers, const std::vector<std::uint16_t>& lockStates)
    {
        int refused = 0;
        for (const xcb_keycode_t key : keycodesOf(keysym))
            refused += grabKey(key, modifiers, lockStates);
        return refused;
    }
    // The same on the key `key`, whatever it produces.
    int grabKey(xcb_keycode_t key, std::uint16_t modifiers, const std::vector<std::uint16_t>& lockStates)
    {
        int refused = 0;
        for (const std::uint16_t locks : lockStates) {
            const auto mask = static_cast<std::uint16_t>(modifiers | locks);
            xcb_generic_error_t* error = xcb_request_check(
                m_connection, xcb_grab_key_checked(m_connection, 1, m_root, mask, key, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
            if (error)
                ++refused;
            else
                m_grabs.push_back({ key, mask });
            std::free(error);
        }
        return refused;
    }

    void ungrabAll()
    {
        for (const auto& [key, mask] : m_grabs)
            xcb_ungrab_key(m_connection, key, m_root, mask);
        m_grabs.clear();
        sync();
    }

    // The server's keyboard LEDs: which locks are on.
    std::uint32_t ledMask() const
    {
        const auto control = owned(
            xcb_get_keyboard_control_reply(m_connection, xcb_get_keyboard_control(m_connection), nullptr));
        return control ? control->led_mask : 0;
    }

private:
    ReplyPtr<xcb_get_keyboard_mapping_reply_t> keyboardMapping() const
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        return owned(xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count), nullptr));
    }
    void sync()
    {
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_NONE;
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> m_grabs;
};

// A hot key that counts its presses.
struct CountingHotKey {
    explicit CountingHotKey(std::uint32_t keysym, std::uint64_t modifiers = controlAlt)
        : hotKey(QStringLiteral("counting"), KeyCombo { keysym, modifiers })
    {
        hotKey.setAction([this](HotKey*) { ++presses; });
    }
    HotKey hotKey;
    int presses = 0;
};

bool xdotool(const QStringList& arguments)
{
    return runXdotool(arguments).exitCode == 0;
}

bool press(const QString& combination)
{
    return xdotool({ QStringLiteral("key"), combination });
}

// Runs an X client tool (xmodmap, setxkbmap, xset) on the test display.
bool runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

class X11HotKeys : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(other.connected()) << "no X server: run inside with-desktop.sh";
        ASSERT_EQ(other.keycodesOf(upKeysym).size(), 1u) << "the test keymap has one Up key";
        ASSERT_TRUE(registry.registerHotKey(&sentinel.hotKey));
    }
    void TearDown() override
    {
        // Locks left on would change the next test's key states.
        if (other.ledMask() & capsLockLed)
            press(QStringLiteral("Caps_Lock"));
        if (other.ledMask() & numLockLed)
            press(QStringLiteral("Num_Lock"));
    }

    // Turns a lock on with its key and checks that the server took it.
    void turnOn(const QString& lockKey, std::uint32_t led)
    {
        ASSERT_EQ(other.ledMask() & led, 0u);
        ASSERT_TRUE(press(lockKey));
        ASSERT_TRUE(waitFor([&] { return (other.ledMask() & led) != 0; })) << lockKey.toStdString() << " is not on";
    }

    // Presses `combination` once and reports how many times `key` fired. The sentinel's
    // combination is pressed right after it: once the sentinel has fired, every event of the
    // first press has been read, and no wait for something that does not happen is needed.
    int firingsOfOnePress(const CountingHotKey& key, const QString& combination)
    {
        const int before = key.presses;
        const int sentinelBefore = sentinel.presses;
        // The key goes up before its modifiers, as most hands do: its release still carries them.
        const qsizetype lastPlus = combination.lastIndexOf(QLatin1Char('+'));
        if (lastPlus < 0)
            return -1;
        if (!xdotool({ QStringLiteral("keydown"), combination, QStringLiteral("keyup"), combination.mid(lastPlus + 1),
                       QStringLiteral("keyup"), combination.left(lastPlus), QStringLiteral("key"),
                       QStringLiteral("ctrl+alt+End") }))
            return -1;
        if (!waitFor([&] { return sentinel.presses > sentinelBefore; }))
            return -2;
        return key.presses - before;
    }

    OtherClient other;
    X11HotKeyRegistry registry;
    // Ctrl+Alt+End; not Ctrl+Alt+F12, which the X server keeps for switching virtual terminals.
    CountingHotKey sentinel { 0xff57 };
};

TEST_F(X11HotKeys, firesOncePerPressWhateverLockIsOnAndNotAfterUnregistering)
{
    CountingHotKey up(upKeysym);
    ASSERT_TRUE(registry.registerHotKey(&up.hotKey));

    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1);
    // Other modifiers make another combination.
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+Up")), 0);
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+shift+Up")), 0);

    turnOn(QStringLiteral("Num_Lock"), numLockLed);
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1) << "with Num Lock on";
    turnOn(QStringLiteral("Caps_Lock"), capsLockLed);
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1) << "with Num Lock and Caps Lock on";
    ASSERT_TRUE(press(QStringLiteral("Num_Lock")));
    ASSERT_TRUE(waitFor([&] { return (other.ledMask() & numLockLed) == 0; }));
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1) << "with Caps Lock on";

    registry.unregisterHotKey(&up.hotKey);
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 0) << "after unregistering";
    // Unregistered, every lock combination is free for others again.
    const std::vector<std::uint16_t> locks = other.lockVariants();
    EXPECT_EQ(other.grab(upKeysym, coreControlAlt, locks), 0);
    other.ungrabAll();
    registry.unregisterHotKey(&up.hotKey); // a second time: ignored
}

TEST_F(X11HotKeys, combinationHeldByAnotherProgramFailsWholeAndLeavesTheOthersWorking)
{
    ASSERT_NE(other.numLockMask(), 0) << "the test keymap has Num Lock on a modifier";
    CountingHotKey up(upKeysym);
    ASSERT_TRUE(registry.registerHotKey(&up.hotKey));

    // The other program holds only the plain combination: the lock variants are free, and a
    // registration that kept what it got would hold them.
    ASSERT_EQ(other.grab(downKeysym, coreControlAlt, { 0 }), 0);
    CountingHotKey down(downKeysym);
    EXPECT_FALSE(registry.registerHotKey(&down.hotKey));
    EXPECT_EQ(firingsOfOnePress(down, QStringLiteral("ctrl+alt+Down")), 0);
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1) << "the other direction stopped working";

    // Nothing of the failed registration is left: once the other program lets go, a third one
    // gets every lock variant.
    other.ungrabAll();
    OtherClient third;
    ASSERT_TRUE(third.connected());
    const std::vector<std::uint16_t> locks = other.lockVariants();
    EXPECT_EQ(third.grab(downKeysym, coreControlAlt, locks), 0) << "grabs of the failed registration were left";
    third.ungrabAll();

    // Unregistering the failed hot key is harmless, and it registers once the combination is free.
    registry.unregisterHotKey(&down.hotKey);
    ASSERT_TRUE(registry.registerHotKey(&down.hotKey));
    EXPECT_EQ(firingsOfOnePress(down, QStringLiteral("ctrl+alt+Down")), 1);
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1);
    // Now ours: another program is refused every lock variant.
    EXPECT_EQ(third.grab(downKeysym, coreControlAlt, locks), static_cast<int>(locks.size()));
}

TEST_F(X11HotKeys, twoHotKeysOnOneCombinationShareItsGrab)
{
    CountingHotKey first(upKeysym);
    CountingHotKey second(upKeysym);
    ASSERT_TRUE(registry.registerHotKey(&first.hotKey));
    ASSERT_TRUE(registry.registerHotKey(&second.hotKey));
    EXPECT_EQ(firingsOfOnePress(first, QStringLiteral("ctrl+alt+Up")), 1);
    EXPECT_EQ(second.presses, 1);

    registry.unregisterHotKey(&first.hotKey);
    EXPECT_EQ(firingsOfOnePress(second, QStringLiteral("ctrl+alt+Up")), 1) << "unregistering one released both";
    EXPECT_EQ(first.presses, 1);
    registry.unregisterHotKey(&second.hotKey);
}

TEST_F(X11HotKeys, keysymThatNoKeyProducesRegistersNothing)
{
    // A Unicode keysym that no key of the test keymap produces: a grab of key code 0 (any key)
    // would take every Ctrl+Alt combination of the keyboard.
    constexpr std::uint32_t unproduced = 0x100fffe;
    ASSERT_TRUE(other.keycodesOf(unproduced).empty());
    CountingHotKey nowhere(unproduced);
    EXPECT_FALSE(registry.registerHotKey(&nowhere.hotKey));
    EXPECT_EQ(other.grab(leftKeysym, coreControlAlt, { 0 }), 0) << "the failed registration grabbed other keys";
    other.ungrabAll();
    registry.unregisterHotKey(&nowhere.hotKey);

    CountingHotKey none(0);
    EXPECT_FALSE(registry.registerHotKey(&none.hotKey));
    EXPECT_FALSE(registry.registerHotKey(nullptr));
}

TEST_F(X11HotKeys, keymapChangesGrabTheNewKeys)
{
    CountingHotKey up(upKeysym);
    CountingHotKey down(downKeysym);
    ASSERT_TRUE(registry.registerHotKey(&up.hotKey));
    ASSERT_TRUE(registry.registerHotKey(&down.hotKey));
    CountingHotKey z(zKeysym);
    ASSERT_TRUE(registry.registerHotKey(&z.hotKey));
    const xcb_keycode_t oldKey = other.keycodesOf(upKeysym).front();
    // A key code that the test keymap leaves without symbols.
    const std::vector<xcb_keycode_t> free = other.unusedKeycodes();
    ASSERT_FALSE(free.empty());
    const xcb_keycode_t newKey = free.back();

    // Up moves to another key.
    ASSERT_TRUE(runTool(QStringLiteral("xmodmap"),
                        { QStringLiteral("-e"), QStringLiteral("keycode %1 = Up").arg(int { newKey }), QStringLiteral("-e"),
                          QStringLiteral("keycode %1 = NoSymbol").arg(int { oldKey }) }));
    ASSERT_TRUE(waitFor([&] { return other.keycodesOf(upKeysym) == std::vector<xcb_keycode_t> { newKey }; }));
    // The registry hears of it through its event stream; a press right away may come first.
    processEventsFor(negativeWait);
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1) << "not grabbed on the new key";
    EXPECT_EQ(firingsOfOnePress(down, QStringLiteral("ctrl+alt+Down")), 1);
    // The old key, now without a symbol, is no longer ours.
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+%1").arg(int { oldKey })), 0);

    // A layout switch: the whole keymap is loaded again, Up back on its usual key, and the
    // German layout puts Z where the US layout has Y.
    const std::vector<xcb_keycode_t> usZ = other.keycodesOf(zKeysym);
    ASSERT_TRUE(runTool(QStringLiteral("setxkbmap"), { QStringLiteral("-layout"), QStringLiteral("de") }));
    ASSERT_TRUE(waitFor([&] { return other.keycodesOf(upKeysym) == std::vector<xcb_keycode_t> { oldKey }; }));
    ASSERT_NE(other.keycodesOf(zKeysym), usZ);
    processEventsFor(negativeWait);
    EXPECT_EQ(firingsOfOnePress(z, QStringLiteral("ctrl+alt+z")), 1) << "Z not grabbed on its German key";
    EXPECT_EQ(firingsOfOnePress(z, QStringLiteral("ctrl+alt+y")), 0) << "Y, on Z's US key, still fires Z";
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1) << "after the layout switch";
    EXPECT_EQ(firingsOfOnePress(down, QStringLiteral("ctrl+alt+Down")), 1) << "after the layout switch";
    turnOn(QStringLiteral("Num_Lock"), numLockLed);
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1) << "after the layout switch, Num Lock on";

    ASSERT_TRUE(runTool(QStringLiteral("setxkbmap"), { QStringLiteral("-layout"), QStringLiteral("us") }));
    registry.unregisterHotKey(&up.hotKey);
    registry.unregisterHotKey(&down.hotKey);
    registry.unregisterHotKey(&z.hotKey);
}

TEST_F(X11HotKeys, aKeymapChangeOntoAKeyAnotherProgramHoldsIsToldAndGrabbedOnceFree)
{
    CountingHotKey up(upKeysym);
    std::vector<HotKeyState> told;
    up.hotKey.setStateHandler([&](HotKeyState state) { told.push_back(state); });
    ASSERT_TRUE(registry.registerHotKey(&up.hotKey));
    EXPECT_EQ(up.hotKey.state(), HotKeyState::Active);
    const xcb_keycode_t oldKey = other.keycodesOf(upKeysym).front();
    const std::vector<xcb_keycode_t> free = other.unusedKeycodes();
    ASSERT_FALSE(free.empty());
    const xcb_keycode_t newKey = free.back();
    // Another program holds Control+Alt, without locks, on the key that Up moves to.
    ASSERT_EQ(other.grabKey(newKey, coreControlAlt, { 0 }), 0);

    ASSERT_TRUE(runTool(QStringLiteral("xmodmap"),
                        { QStringLiteral("-e"), QStringLiteral("keycode %1 = Up").arg(int { newKey }), QStringLiteral("-e"),
                          QStringLiteral("keycode %1 = NoSymbol").arg(int { oldKey }) }));
    EXPECT_TRUE(waitFor([&] { return up.hotKey.state() == HotKeyState::Taken; })) << "the failed grab was not told";
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 0);
    // What the failed grab got of the lock variants is not kept.
    OtherClient third;
    ASSERT_TRUE(third.connected());
    const std::vector<std::uint16_t> locks = other.lockVariants();
    EXPECT_EQ(third.grabKey(newKey, coreControlAlt, { locks.begin() + 1, locks.end() }), 0)
        << "grabs of the failed re-grab were left";
    third.ungrabAll();

    // Up back on its own key: grabbed there, and working again.
    ASSERT_TRUE(runTool(QStringLiteral("xmodmap"),
                        { QStringLiteral("-e"), QStringLiteral("keycode %1 = Up").arg(int { oldKey }), QStringLiteral("-e"),
                          QStringLiteral("keycode %1 = NoSymbol").arg(int { newKey }) }));
    EXPECT_TRUE(waitFor([&] { return up.hotKey.state() == HotKeyState::Active; }));
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1);
    EXPECT_EQ(told, (std::vector<HotKeyState> { HotKeyState::Taken, HotKeyState::Active }));
    other.ungrabAll();
    registry.unregisterHotKey(&up.hotKey);
}

// As on XWayland, whose keymap changes with the keyboard that types (a virtual keyboard brings one
// of a few keys): a key pressed right after its symbol changed, before the registry has read of
// the change, is read with its new symbol; a symbol that no key makes any more leaves its hot key
// without a key until one does.
TEST_F(X11HotKeys, aPressRightAfterAKeymapChangeIsReadWithTheNewKeymap)
{
    CountingHotKey up(upKeysym);
    CountingHotKey down(downKeysym);
    ASSERT_TRUE(registry.registerHotKey(&up.hotKey));
    ASSERT_TRUE(registry.registerHotKey(&down.hotKey));
    const xcb_keycode_t upKey = other.keycodesOf(upKeysym).front();
    const xcb_keycode_t downKey = other.keycodesOf(downKeysym).front();

    // The change and the press in one run of the tools, which reads no event meanwhile: they
    // wait together, and the sentinel's press after them.
    const int sentinelBefore = sentinel.presses;
    ASSERT_TRUE(runTool(QStringLiteral("sh"),
                        { QStringLiteral("-c"),
                          QStringLiteral("xmodmap -e 'keycode %1 = Down' -e 'keycode %2 = NoSymbol' && "
                                         "xdotool key ctrl+alt+%1 key ctrl+alt+End")
                              .arg(int { upKey })
                              .arg(int { downKey }) }));
    ASSERT_TRUE(waitFor([&] { return sentinel.presses > sentinelBefore; }));
    EXPECT_EQ(down.presses, 1);
    EXPECT_EQ(up.presses, 0) << "the press was read with the old keymap";
    EXPECT_EQ(up.hotKey.state(), HotKeyState::NoKey);
    EXPECT_EQ(down.hotKey.state(), HotKeyState::Active);

    ASSERT_TRUE(runTool(QStringLiteral("xmodmap"),
                        { QStringLiteral("-e"), QStringLiteral("keycode %1 = Up").arg(int { upKey }), QStringLiteral("-e"),
                          QStringLiteral("keycode %1 = Down").arg(int { downKey }) }));
    EXPECT_TRUE(waitFor([&] { return up.hotKey.state() == HotKeyState::Active; }));
    EXPECT_EQ(firingsOfOnePress(up, QStringLiteral("ctrl+alt+Up")), 1);
    EXPECT_EQ(firingsOfOnePress(down, QStringLiteral("ctrl+alt+Down")), 1);
    registry.unregisterHotKey(&up.hotKey);
    registry.unregisterHotKey(&down.hotKey);
}

// What the recorder is told a key makes: the server's answer of now, not the keymap the registry
// last read, which learns of a change after Qt's key event that comes with it.
TEST_F(X11HotKeys, theSymbolOfAPressedKeyIsTheServersOfNow)
{
    const xcb_keycode_t upKey = other.keycodesOf(upKeysym).front();
    EXPECT_EQ(registry.unshiftedKeysym(upKey, 0), upKeysym);
    // No event is read while the tool runs, nor after it until the next wait.
    ASSERT_TRUE(runTool(QStringLiteral("xmodmap"), { QStringLiteral("-e"), QStringLiteral("keycode %1 = Down").arg(int { upKey }) }));
    EXPECT_EQ(registry.unshiftedKeysym(upKey, 0), downKeysym);
    ASSERT_TRUE(runTool(QStringLiteral("xmodmap"), { QStringLiteral("-e"), QStringLiteral("keycode %1 = Up").arg(int { upKey }) }));
    EXPECT_EQ(registry.unshiftedKeysym(upKey, 0), upKeysym);
}

TEST_F(X11HotKeys, heldKeyFiresWithEveryAutoRepeat)
{
    ASSERT_TRUE(runTool(QStringLiteral("xset"), { QStringLiteral("r"), QStringLiteral("on") }));
    CountingHotKey up(upKeysym);
    ASSERT_TRUE(registry.registerHotKey(&up.hotKey));
    ASSERT_TRUE(xdotool({ QStringLiteral("keydown"), QStringLiteral("ctrl+alt+Up") }));
    // Auto-repeat starts after the server's delay (660 ms on Xvfb) at 25 a second.
    const bool repeated = waitFor([&] { return up.presses >= 4; });
    ASSERT_TRUE(xdotool({ QStringLiteral("keyup"), QStringLiteral("ctrl+alt+Up") }));
    EXPECT_TRUE(repeated) << "fired " << up.presses << " times while held";
    processEventsFor(negativeWait);
    const int afterRelease = up.presses;
    processEventsFor(negativeWait);
    EXPECT_EQ(up.presses, afterRelease) << "went on firing after the release";
    registry.unregisterHotKey(&up.hotKey);
}

} // namespace
