// The whole program's global hot keys on the test desktop: shortcuts from the preferences file
// step the level, new ones are recorded in the settings window, and a combination another
// program holds is shown as in use. The fake backlight of backlight.umockdev stands under the
// real /sys paths (run by with-desktop.sh under umockdev-run).
#include "BuildInfo.h"
#include "BusInterface.h"
#include "DesktopSupport.h"
#include "ProgramDriver.h"

#include <QDBusConnection>
#include <QDBusMessage>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

using namespace DesktopSupport;
using namespace ProgramDriver;

namespace {

const QString settingsTitle = QStringLiteral("Solvane Settings");

struct StoredShortcut {
    qint64 keyCode = -1;
    qint64 modifierFlags = -1;
    bool operator==(const StoredShortcut&) const = default;
};

std::ostream& operator<<(std::ostream& out, const StoredShortcut& s)
{
    return out << "{keyCode " << s.keyCode << ", modifierFlags " << s.modifierFlags << "}";
}

// A shortcut group of the preferences file; -1 for an entry that is not there.
StoredShortcut storedShortcut(const QString& group)
{
    const auto entry = [&](const char* name) {
        bool ok = false;
        const qint64 value = storedValue(group + QLatin1Char('/') + QLatin1String(name)).toString().toLongLong(&ok);
        return ok ? value : -1;
    };
    return { entry("keyCode"), entry("modifierFlags") };
}

std::optional<QRect> settingsWindow()
{
    return windowTitledGeometry(settingsTitle);
}

// Another program on the test desktop, with an X connection of the test's own: it grabs key
// combinations on the root window and looks whether someone has grabbed the keyboard. Its grabs
// end with it.
class OtherProgram {
public:
    OtherProgram()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (!xcb_connection_has_error(m_connection))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~OtherProgram() { xcb_disconnect(m_connection); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    // Grabs `modifiers` on the key whose first symbol is `keysym`; false when it is refused or
    // no key has it.
    bool grabKey(std::uint32_t keysym, std::uint16_t modifiers)
    {
        if (m_root == XCB_NONE)
            return false;
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count), nullptr);
        if (!mapping)
            return false;
        bool held = false;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        const int length = xcb_get_keyboard_mapping_keysyms_length(mapping);
        for (int i = 0; i < length; i += mapping->keysyms_per_keycode) {
            if (syms[i] != keysym)
                continue;
            const auto key = static_cast<xcb_keycode_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
            xcb_generic_error_t* error = xcb_request_check(
                m_connection, xcb_grab_key_checked(m_connection, 1, m_root, modifiers, key, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
            held = !error;
            std::free(error);
        }
        std::free(mapping);
        return held;
    }

    // Whether some client has the whole keyboard grabbed: a grab of our own is refused.
    bool keyboardGrabbedElsewhere()
    {
        xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
            m_connection,
            xcb_grab_keyboard(m_connection, 0, m_root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool grabbed = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS)
            xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
        std::free(reply);
        return grabbed;
    }

private:
    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_NONE;
};

// From the menu's top edge to the middle of its "Settings…" item: the slider's row, the
// separator, half an item.
constexpr int settingsItemCentre = 45;
// From the settings window's top-left corner to the middle of the recorders' fields.
constexpr QPoint upFieldCentre(150, 45);
constexpr QPoint downFieldCentre(150, 80);

constexpr std::uint16_t coreControlShift = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
constexpr std::uint32_t pageUpKeysym = 0xff55;
constexpr std::uint32_t f7Keysym = 0xffc4;

class ProgramHotKeys : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(deviceRaw() >= 0, true) << "the fake backlight is not there: run under umockdev-run";
        ASSERT_TRUE(writeStoreWithArrowShortcuts("1.234"));
        ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
        ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); })) << "the tray icon did not appear";
        ASSERT_TRUE(waitFor([] { return storedLevel() == 1.234f && deviceRaw() == panelRaw(1.234f); }))
            << "stored " << storedLevel() << " raw " << deviceRaw();
        // The stored shortcuts are grabbed after the first level is applied, and the program's
        // object comes on the bus after that: a key typed before could go by ungrabbed.
        ASSERT_TRUE(waitFor(answersOnTheBus)) << "the program's object did not come on the session bus";
    }
    static bool answersOnTheBus()
    {
        QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(MainAppBundleIdentifier),
            QString::fromLatin1(ScriptingObjectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << QString::fromLatin1(ScriptingInterfaceName) << QStringLiteral("Level");
        get.setAutoStartService(false);
        return QDBusConnection::sessionBus().call(get, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }
    void TearDown() override { program.stop(); }

    // Presses `combination` and waits until the level and the panel read `level`.
    void expectStep(const QString& combination, float level)
    {
        ASSERT_TRUE(xdotool({ QStringLiteral("key"), combination }));
        EXPECT_TRUE(waitFor([&] { return storedLevel() == level && deviceRaw() == panelRaw(level); }))
            << combination.toStdString() << ": stored " << storedLevel() << " raw " << deviceRaw()
            << ", expected " << level << " raw " << panelRaw(level);
    }
    // Presses `combination` and checks that the level stays.
    void expectNoStep(const QString& combination)
    {
        const float before = storedLevel();
        ASSERT_TRUE(xdotool({ QStringLiteral("key"), combination }));
        processEventsFor(negativeWait);
        EXPECT_EQ(storedLevel(), before) << combination.toStdString() << " still steps";
    }

    void openSettings(std::optional<QRect>* window)
    {
        std::optional<QRect> menu;
        ASSERT_NO_FATAL_FAILURE(openMenuFromTray(&menu));
        processEventsFor(200ms);
        saveArtifact(grabRoot(), QStringLiteral("program-hot-keys-menu"));
        ASSERT_TRUE(click({ menu->center().x(), menu->top() + settingsItemCentre }));
        ASSERT_TRUE(waitFor([&] { return (*window = settingsWindow()).has_value(); })) << "no settings window";
    }

    // Clicks a recorder's field and types `combination` into it.
    void record(const QRect& window, QPoint field, const QString& combination)
    {
        ASSERT_TRUE(click(window.topLeft() + field));
        // Recording, the control has the keyboard to itself.
        ASSERT_TRUE(waitFor([&] { return probe.keyboardGrabbedElsewhere(); })) << "the click started no recording";
        ASSERT_TRUE(xdotool({ QStringLiteral("key"), combination }));
        ASSERT_TRUE(waitFor([&] { return !probe.keyboardGrabbedElsewhere(); })) << "the recording did not end";
    }

    Program program;
    OtherProgram probe;
};

TEST_F(ProgramHotKeys, storedShortcutsStepTheLevelAndNewOnesAreRecorded)
{
    // Ctrl+Alt+Up from 1.234: snapped to 1.2, plus a tenth in double, narrowed to a float.
    expectStep(QStringLiteral("ctrl+alt+Up"), 1.30000007f);
    expectStep(QStringLiteral("ctrl+alt+Down"), 1.19999993f);
    expectStep(QStringLiteral("ctrl+alt+Down"), 1.10000002f);

    std::optional<QRect> window;
    openSettings(&window);
    ASSERT_TRUE(window);
    processEventsFor(200ms);
    saveArtifact(grabRoot(*window), QStringLiteral("program-hot-keys-settings-stored"));

    record(*window, upFieldCentre, QStringLiteral("super+shift+F7"));
    // Commits are coalesced to ten a second.
    processEventsFor(250ms);
    EXPECT_TRUE(waitFor([] { return storedShortcut(QStringLiteral("upShortcut")) == StoredShortcut { f7Keysym, 0x120000 }; }))
        << storedShortcut(QStringLiteral("upShortcut"));
    EXPECT_EQ(storedShortcut(QStringLiteral("downShortcut")), (StoredShortcut { 0xff54, 0xc0000 }));
    saveArtifact(grabRoot(*window), QStringLiteral("program-hot-keys-settings-recorded"));

    expectNoStep(QStringLiteral("ctrl+alt+Up"));
    expectStep(QStringLiteral("super+shift+F7"), 1.20000005f);
    expectStep(QStringLiteral("ctrl+alt+Down"), 1.10000002f);
}

TEST_F(ProgramHotKeys, combinationHeldByAnotherProgramIsShownInUse)
{
    auto other = std::make_unique<OtherProgram>();
    ASSERT_TRUE(other->grabKey(pageUpKeysym, coreControlShift));
    std::optional<QRect> window;
    openSettings(&window);
    ASSERT_TRUE(window);

    record(*window, downFieldCentre, QStringLiteral("ctrl+shift+Page_Up"));
    processEventsFor(250ms);
    // Recorded and stored all the same; only the registration failed.
    EXPECT_TRUE(waitFor([] { return storedShortcut(QStringLiteral("downShortcut")) == StoredShortcut { pageUpKeysym, 0x60000 }; }))
        << storedShortcut(QStringLiteral("downShortcut"));
    expectNoStep(QStringLiteral("ctrl+alt+Down"));
    expectStep(QStringLiteral("ctrl+alt+Up"), 1.30000007f);
    // Looked at by people: the note under the Darker recorder.
    const auto shown = settingsWindow();
    ASSERT_TRUE(shown);
    saveArtifact(grabRoot(*shown), QStringLiteral("program-hot-keys-settings-in-use"));

    // The other program ends: the kept combination is taken (a probe's grab is then refused; a
    // probe that gets it lets it go at once) and steps the level.
    other.reset();
    EXPECT_TRUE(waitFor([] {
        const bool free = OtherProgram().grabKey(pageUpKeysym, coreControlShift);
        if (free)
            processEventsFor(200ms);
        return !free;
    })) << "never taken once free";
    const float snapped = std::round(1.30000007f * 10.0f) / 10.0f;
    expectStep(QStringLiteral("ctrl+shift+Page_Up"), static_cast<float>(static_cast<double>(snapped) - 0.1));
}

} // namespace
