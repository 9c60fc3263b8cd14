// The menu's commands and the arrow keys in the open menu, on the test desktop with a real window
// manager (openbox, with its focus-stealing prevention, giving a new window the focus only when
// its program asks), the whole program running with the fake backlight of backlight.umockdev.
// Run by with-desktop.sh --wm under umockdev-run; the windows' case once more with
// --wm-focus-new.
#include "DesktopSupport.h"
#include "DesktopTest.h"
#include "ProgramDriver.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace DesktopSupport;
using namespace ProgramDriver;

namespace {

constexpr float startLevel = 1.5f;
const QString settingsTitle = QStringLiteral("Solvane Settings");
const QString aboutTitle = QStringLiteral("About Solvane");
constexpr xcb_keysym_t upKeysym = 0xff52;

// One press of an arrow key: a tenth, added in double precision to the level and narrowed back.
float stepped(float level, double step)
{
    return static_cast<float>(static_cast<double>(level) + step);
}

// The keycode that types `keysym` on the X server's keyboard, or 0.
xcb_keycode_t keycodeOf(xcb_keysym_t keysym)
{
    xcb_connection_t* c = connection();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    if (!reply)
        return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
    xcb_keycode_t found = 0;
    for (int i = 0; i < length && !found; ++i) {
        if (syms[i] == keysym)
            found = static_cast<xcb_keycode_t>(setup->min_keycode + i / reply->keysyms_per_keycode);
    }
    std::free(reply);
    return found;
}

// Types `keycode` at the moment another client takes the keyboard: the window that held the focus
// then loses it in grab mode. Seen among the test's own X events, without touching the grab, and
// typed from there through XTEST, so that no wait of the test's stands between the two.
class TypeOnKeyboardGrab final : public QAbstractNativeEventFilter {
public:
    explicit TypeOnKeyboardGrab(xcb_keycode_t keycode)
        : m_keycode(keycode)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~TypeOnKeyboardGrab() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    // Processes events until the key has been typed or `timeout` has passed.
    bool waitUntilTyped(std::chrono::milliseconds timeout)
    {
        QTimer::singleShot(timeout, &m_loop, &QEventLoop::quit);
        if (!m_typed)
            m_loop.exec();
        return m_typed;
    }

    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override
    {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (m_typed || (event->response_type & 0x7f) != XCB_FOCUS_OUT
            || reinterpret_cast<const xcb_focus_out_event_t*>(event)->mode != XCB_NOTIFY_MODE_GRAB)
            return false;
        xcb_connection_t* c = connection();
        xcb_test_fake_input(c, XCB_KEY_PRESS, m_keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_KEY_RELEASE, m_keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c);
        m_typed = true;
        m_loop.quit();
        return false;
    }

private:
    xcb_keycode_t m_keycode;
    bool m_typed = false;
    QEventLoop m_loop;
};

class MenuCommands : public testing::Test {
protected:
    void SetUp() override { startProgram(); }
    void TearDown() override { program.stop(); }

    // Starts the program on a stored level, with the panel elsewhere.
    void startProgram()
    {
        ASSERT_TRUE(writeDevice(10)) << "the fake backlight is not there: run under umockdev-run";
        ASSERT_TRUE(writeStoredLevel(startLevel));
        ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
        ASSERT_TRUE(waitFor([] { return deviceRaw() == panelRaw(startLevel); }))
            << "the stored level was not applied: raw " << deviceRaw();
        ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); })) << "the tray icon did not appear";
    }

    // Whether the open menu shows an item highlighted: from no item, Up highlights the last one,
    // and its row then differs from the row above.
    bool itemHighlighted(const QImage& shown) const
    {
        const QPoint quitRow(16, menu->height() - commandFromBottom(MenuCommand::quit));
        const QPoint aboutRow(16, menu->height() - commandFromBottom(MenuCommand::about));
        return shown.pixel(quitRow) != shown.pixel(aboutRow);
    }

    // Opens the menu and waits until the slider has the keyboard. The program gives it the
    // keyboard 0.1 s after the menu opens, a loaded program later, and nothing outside shows
    // when; an Up tells: it steps the level once the slider has the keyboard, and highlights the
    // last item before. A step is taken back with Down; a highlight closes the menu, which is
    // opened again after a while.
    void openMenuForKeys()
    {
        const float from = storedLevel();
        const float up = stepped(from, 0.1);
        ASSERT_EQ(stepped(up, -0.1), from) << "an Up and a Down from " << from << " would not come back to it";
        for (int attempt = 1; attempt <= 5; ++attempt) {
            SCOPED_TRACE(testing::Message() << "opening " << attempt);
            ASSERT_NO_FATAL_FAILURE(openMenuFromTray(&menu));
            processEventsFor(std::chrono::milliseconds(150 * attempt));
            ASSERT_TRUE(key(QStringLiteral("Up")));
            bool steppedUp = false;
            bool highlighted = false;
            ASSERT_TRUE(waitFor([&] {
                steppedUp = storedLevel() == up && deviceRaw() == panelRaw(up);
                highlighted = !steppedUp && itemHighlighted(grabRoot(*menu));
                return steppedUp || highlighted;
            })) << "the Up neither stepped the level nor highlighted an item: stored "
                << storedLevel();
            if (steppedUp) {
                ASSERT_TRUE(key(QStringLiteral("Down")));
                ASSERT_TRUE(levelIs(from));
                return;
            }
            std::fprintf(stderr, "opening %d: the slider did not have the keyboard %d ms after the menu opened\n",
                attempt, 150 * attempt);
            ASSERT_TRUE(key(QStringLiteral("Escape")));
            ASSERT_TRUE(waitFor([] { return !openMenu().has_value(); })) << "Escape did not close the menu";
        }
        FAIL() << "in five openings the slider never took the keyboard";
    }

    void choose(MenuCommand command)
    {
        ASSERT_NO_FATAL_FAILURE(openMenuFromTray(&menu));
        processEventsFor(100ms); // as a hand would take to get there
        clickCommand(command);
    }

    // Clicks a command in the open menu.
    void clickCommand(MenuCommand command)
    {
        const QPoint at(menu->center().x(), menu->top() + menu->height() - commandFromBottom(command));
        ASSERT_TRUE(click(at));
        ASSERT_TRUE(waitFor([] { return !openMenu().has_value(); })) << "the menu stayed open";
    }

    // The window titled `title` comes up as the active window; the screen is kept as `screenshot`.
    static void expectActive(const QString& title, const QString& screenshot)
    {
        std::optional<QString> window;
        ASSERT_TRUE(waitFor([&] { return (window = windowTitled(title)).has_value(); }))
            << qPrintable(title) << " did not come up";
        EXPECT_TRUE(waitFor([&] { return activeWindow() == *window; }))
            << qPrintable(title) << " is not the active window; active " << qPrintable(activeWindow());
        processEventsFor(200ms);
        saveArtifact(grabRoot(), screenshot);
    }

    static testing::AssertionResult levelIs(float level)
    {
        if (waitFor([&] { return storedLevel() == level && deviceRaw() == panelRaw(level); }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "stored " << storedLevel() << " raw " << deviceRaw() << ", expected "
                                           << level << " raw " << panelRaw(level);
    }

    Program program;
    std::optional<QRect> menu;
};

TEST_F(MenuCommands, arrowsStepTheLevelAndEscapeCloses)
{
    ASSERT_NO_FATAL_FAILURE(openMenuForKeys());
    saveArtifact(grabRoot(), QStringLiteral("menu-commands-open"));

    const float up = stepped(startLevel, 0.1);
    ASSERT_TRUE(key(QStringLiteral("Up")));
    EXPECT_TRUE(levelIs(up));
    EXPECT_EQ(panelRaw(up), 153);
    ASSERT_TRUE(key(QStringLiteral("Down")));
    EXPECT_TRUE(levelIs(stepped(up, -0.1)));
    EXPECT_TRUE(openMenu().has_value()) << "the arrows closed the menu";

    // Escape passes the focused slider by and closes the menu.
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    EXPECT_TRUE(waitFor([] { return !openMenu().has_value(); })) << "Escape did not close the menu";
}

// An Up typed the moment the menu takes the keyboard reaches the program before its 0.1 s focus
// task gives the slider the keyboard, unless the loaded program reads the key only later. The
// test cannot hold the program's timer, so it looks at what the key did: an item highlighted
// and the level as it was (the key came first), or the level one step up and no item
// highlighted (the slider had the keyboard already); anything else fails. The menu is opened
// again until the key came first, and then the slider's step is checked.
TEST_F(MenuCommands, arrowsBeforeTheSliderHasTheKeyboardMoveBetweenItems)
{
    // A window of ours holds the focus, so that the menu's keyboard grab shows as its FocusOut.
    QWidget holder;
    holder.setWindowTitle(QStringLiteral("focus holder"));
    holder.resize(200, 120);
    holder.show();
    ASSERT_TRUE(waitFor([&] { return isViewable(windowId(holder)); }));
    ASSERT_TRUE(giveFocus(holder));
    const xcb_keycode_t up = keycodeOf(upKeysym);
    ASSERT_NE(up, 0);
    const auto icon = trayIcon();
    ASSERT_TRUE(icon);

    float level = startLevel;
    bool keyCameFirst = false;
    for (int attempt = 1; attempt <= 5 && !keyCameFirst; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        TypeOnKeyboardGrab typeUp(up);
        // Not through runXdotool: its wait would hold back the test's events.
        ASSERT_TRUE(QProcess::startDetached(QStringLiteral("xdotool"),
            { QStringLiteral("mousemove"), QString::number(icon->center().x()), QString::number(icon->center().y()),
                QStringLiteral("click"), QStringLiteral("1") }));
        ASSERT_TRUE(typeUp.waitUntilTyped(defaultTimeout)) << "the menu did not take the keyboard";
        ASSERT_TRUE(waitFor([this] { return (menu = openMenu()).has_value(); }));
        processEventsFor(negativeWait);
        const QImage shown = grabRoot(*menu);
        saveArtifact(shown, QStringLiteral("menu-commands-early-key-%1").arg(attempt));
        const bool highlighted = itemHighlighted(shown);
        const float now = storedLevel();
        if (highlighted) {
            EXPECT_EQ(now, level) << "an item is highlighted, and the key stepped the level too";
            EXPECT_EQ(deviceRaw(), panelRaw(level));
            keyCameFirst = true;
            break;
        }
        // The slider had the keyboard already: the key stepped the level once.
        level = stepped(level, 0.1);
        ASSERT_TRUE(levelIs(level)) << "no item highlighted, and the level did not step";
        ASSERT_TRUE(key(QStringLiteral("Escape")));
        ASSERT_TRUE(waitFor([] { return !openMenu().has_value(); })) << "Escape did not close the menu";
    }
    ASSERT_TRUE(keyCameFirst) << "in five openings the program never read the key before the slider took the "
                                 "keyboard";

    // Since then the slider has the keyboard.
    ASSERT_TRUE(key(QStringLiteral("Up")));
    EXPECT_TRUE(levelIs(stepped(level, 0.1)));
}

TEST_F(MenuCommands, aHeldArrowRepeatsUpToTheTop)
{
    // The X server repeats a held key (Xvfb's default: after 660 ms, 25 a second).
    const auto control = xcb_get_keyboard_control_reply(connection(), xcb_get_keyboard_control(connection()), nullptr);
    ASSERT_TRUE(control);
    const bool repeats = control->global_auto_repeat == XCB_AUTO_REPEAT_MODE_ON;
    std::free(control);
    ASSERT_TRUE(repeats) << "the X server does not repeat held keys";

    ASSERT_NO_FATAL_FAILURE(openMenuForKeys());
    ASSERT_TRUE(xdotool({ QStringLiteral("keydown"), QStringLiteral("Up") }));
    processEventsFor(1500ms); // about 20 presses: far more than the 5 steps to the top
    ASSERT_TRUE(xdotool({ QStringLiteral("keyup"), QStringLiteral("Up") }));
    EXPECT_TRUE(levelIs(2.0f));
    EXPECT_EQ(deviceRaw(), 255);
    EXPECT_TRUE(openMenu().has_value());
    ASSERT_TRUE(key(QStringLiteral("Escape")));
    EXPECT_TRUE(waitFor([] { return !openMenu().has_value(); }));
}

TEST_F(MenuCommands, settingsAndAboutComeToTheFrontFromAnotherApplication)
{
    // The user works in a terminal: it holds the focus when the menu is opened.
    QProcess terminal;
    const auto closeTerminal = qScopeGuard([&] {
        terminal.kill();
        terminal.waitForFinished();
    });
    // Outside the fake device tree: under it the terminal finds no pseudo-terminal.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_PRELOAD"));
    environment.remove(QStringLiteral("UMOCKDEV_DIR"));
    terminal.setProcessEnvironment(environment);
    terminal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    terminal.start(QStringLiteral("xterm"), { QStringLiteral("-geometry"), QStringLiteral("80x24+40+60") });
    ASSERT_TRUE(terminal.waitForStarted()) << "xterm is not installed (scripts/setup.sh installs it)";
    std::optional<QString> xterm;
    ASSERT_TRUE(waitFor([&] {
        const QStringList found = visibleWindows({ QStringLiteral("--class"), QStringLiteral("XTerm") });
        if (!found.isEmpty())
            xterm = found.last();
        return xterm.has_value() && geometry(*xterm).has_value();
    }));
    const auto terminalArea = geometry(*xterm);
    ASSERT_TRUE(terminalArea);
    ASSERT_TRUE(click(terminalArea->center()));
    ASSERT_TRUE(waitFor([&] { return activeWindow() == *xterm; })) << "the terminal did not take the focus";

    ASSERT_NO_FATAL_FAILURE(choose(MenuCommand::settings));
    ASSERT_NO_FATAL_FAILURE(expectActive(settingsTitle, QStringLiteral("menu-commands-settings")));

    // Minimised, it is off screen: asked for, it comes back in front of the terminal.
    ASSERT_TRUE(xdotool({ QStringLiteral("windowminimize"), *windowTitled(settingsTitle) }));
    ASSERT_TRUE(waitFor([] { return !windowTitled(settingsTitle).has_value(); }));
    ASSERT_TRUE(click(terminalArea->center()));
    ASSERT_TRUE(waitFor([&] { return activeWindow() == *xterm; })) << "the terminal did not take the focus";
    ASSERT_NO_FATAL_FAILURE(choose(MenuCommand::settings));
    ASSERT_NO_FATAL_FAILURE(expectActive(settingsTitle, QStringLiteral("menu-commands-settings-restored")));

    // Asked for again while on screen, it goes away.
    ASSERT_NO_FATAL_FAILURE(choose(MenuCommand::settings));
    EXPECT_TRUE(waitFor([] { return !windowTitled(settingsTitle).has_value(); }))
        << "the settings window stayed on screen";

    // The about window comes in front and takes the settings window with it.
    ASSERT_NO_FATAL_FAILURE(choose(MenuCommand::settings));
    ASSERT_TRUE(waitFor([] { return windowTitled(settingsTitle).has_value(); }));
    ASSERT_NO_FATAL_FAILURE(choose(MenuCommand::about));
    ASSERT_NO_FATAL_FAILURE(expectActive(aboutTitle, QStringLiteral("menu-commands-about")));
    EXPECT_TRUE(waitFor([] { return !windowTitled(settingsTitle).has_value(); }))
        << "the settings window stayed on screen";
}

// Every way out ends the process cleanly and leaves the last level in the store: the command
// clicked, its shortcut typed in the open menu (the slider has the keyboard), and SIGTERM.
TEST_F(MenuCommands, quitAndTerminationEndWithStatusZero)
{
    enum class Way { click, shortcut, signal };
    bool running = true;
    for (const Way way : { Way::click, Way::shortcut, Way::signal }) {
        SCOPED_TRACE(way == Way::click ? "Quit Solvane clicked" : way == Way::shortcut ? "Ctrl+Q" : "SIGTERM");
        if (!running) {
            ASSERT_NO_FATAL_FAILURE(startProgram());
        }
        ASSERT_NO_FATAL_FAILURE(openMenuForKeys());
        const float up = stepped(startLevel, 0.1);
        ASSERT_TRUE(key(QStringLiteral("Up")));
        ASSERT_TRUE(levelIs(up));
        QElapsedTimer clock;
        clock.start();
        switch (way) {
        case Way::click:
            ASSERT_NO_FATAL_FAILURE(clickCommand(MenuCommand::quit));
            break;
        case Way::shortcut:
            ASSERT_TRUE(key(QStringLiteral("ctrl+q")));
            break;
        case Way::signal:
            program.terminate();
            break;
        }
        // How soon it ends is the benchmarks' figure; printed, and bounded only generously here.
        EXPECT_EQ(program.exitWithin(defaultTimeout), std::optional<int>(0));
        std::fprintf(stderr, "the program ended %lld ms after the command\n", static_cast<long long>(clock.elapsed()));
        EXPECT_EQ(storedLevel(), up);
        program.stop();
        running = false;
    }
}

} // namespace
