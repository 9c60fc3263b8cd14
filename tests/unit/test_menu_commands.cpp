/*
 * Drives the status menu's commands, the settings window and the menu slider's keys, and checks
 * what the user would see. The tests on the Commands fixture start a whole controller in a
 * harness, send a command through the controller, a menu item, a key or the accessibility tree,
 * and then read window visibility and the recorded application calls. That call list keeps its
 * order and grows until cleared, so a test compares everything since the last clear. The KeySteps
 * tests do without the controller: they use a bare slider, mostly to see which keys it steps on,
 * which it swallows and which it lets through to its parent.
 */
#include "ControllerHarness.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QSlider>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace {

using Call = FakeApplicationServices::Call;
using namespace std::chrono_literals;

// Googletest builds a new fixture for each test, so each test gets a harness of its own. The
// fixture holds only a reference and does not destroy the harness; what a test left on screen has
// to be taken off in TearDown.
struct Commands : testing::Test {
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f));
    QWidget& settings() { return *h.controller->settingsWindow; }
    QMenu& menu() { return *h.controller->statusBarMenu; }

    // Starting comes before clearing, so that calls made during the start do not count and each
    // test begins with an empty list.
    void SetUp() override
    {
        h.start();
        h.application->clear();
    }
    // Runs after a failed ASSERT too, so an open popup or a visible settings window does not stay
    // to take keys or focus from the next test.
    void TearDown() override
    {
        menu().close();
        settings().hide();
    }
    // popup returns at once, so the wait lets the event loop bring the menu up. A failed ASSERT
    // here leaves only this helper: the test is marked failed, but its body goes on.
    void openMenu()
    {
        menu().popup(QPoint(100, 100));
        ASSERT_TRUE(QTest::qWaitFor([&] { return menu().isVisible(); }));
    }
};

TEST_F(Commands, showSettingsShowsThenOnlyHides)
{
    openMenu();
    h.controller->showSettings();
    EXPECT_TRUE(settings().isVisible());
    EXPECT_FALSE(menu().isVisible()) << "the status menu stays open behind the settings";
    // The whole list is compared, so a second activation or any other recorded call fails as well.
    EXPECT_EQ(h.application->calls, std::vector { Call::Activate });
    EXPECT_TRUE(QTest::qWaitForWindowActive(&settings()));

    // The second time, with the menu open again: off screen, and nothing else.
    openMenu();
    h.controller->showSettings();
    EXPECT_FALSE(settings().isVisible());
    EXPECT_TRUE(menu().isVisible()) << "the second showSettings closed the menu";
    // The list was not cleared in between: still one Activate means that the second call added
    // none.
    EXPECT_EQ(h.application->calls, std::vector { Call::Activate }) << "the second showSettings activated";
}

TEST_F(Commands, aboutShowsThePanelActivatesAndTakesTheSettingsOff)
{
    struct Case {
        const char* name;
        bool settingsOnScreen;
    };
    for (const Case c : { Case { "settings on screen", true }, Case { "settings off screen", false } }) {
        SCOPED_TRACE(c.name);
        // Sets the visibility directly instead of through showSettings, which would toggle it and
        // record an Activate.
        settings().setVisible(c.settingsOnScreen);
        h.application->clear();
        h.controller->about();
        // The order counts: the panel is asked for first, then the activation.
        EXPECT_EQ(h.application->calls, (std::vector { Call::AboutPanel, Call::Activate }));
        EXPECT_FALSE(settings().isVisible());
    }
    // about took the window off screen, so the next showSettings shows it again.
    h.controller->showSettings();
    EXPECT_TRUE(settings().isVisible());
}

TEST_F(Commands, closingTheSettingsWindowOnlyTakesItOffScreen)
{
    h.controller->showSettings();
    ASSERT_TRUE(settings().isVisible());
    // Closing must hide the window and not delete it, since the same object is shown again below.
    settings().close();
    EXPECT_FALSE(settings().isVisible());
    h.controller->showSettings();
    EXPECT_TRUE(settings().isVisible());
}

TEST_F(Commands, escapeClosesTheSettingsWindow)
{
    h.controller->showSettings();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings()));
    // With no focused child focusWidget is null, and the key goes to the window itself. Otherwise
    // it starts at the child and has to come through to the window.
    QWidget* focused = settings().focusWidget() ? settings().focusWidget() : &settings();
    QTest::keyClick(focused, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !settings().isVisible(); }, 1000)) << "Escape left it open";
    EXPECT_TRUE(h.controller->statusItem) << "closing it is no quit";
}

// What a screen reader finds in the open status menu: a named popup whose children are its
// items in order, the slider first, with the track a slider named "Brightness".
TEST_F(Commands, theStatusMenuAndItsSliderAreInTheAccessibilityTree)
{
    openMenu();
    QAccessibleInterface* popup = QAccessible::queryAccessibleInterface(&menu());
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->role(), QAccessible::PopupMenu);
    EXPECT_EQ(popup->text(QAccessible::Name), QStringLiteral("Solvane"));
    QStringList items;
    QAccessibleInterface* track = nullptr;
    for (int i = 0; i < popup->childCount(); ++i) {
        QAccessibleInterface* child = popup->child(i);
        ASSERT_TRUE(child) << i;
        EXPECT_EQ(child->parent(), popup) << i;
        EXPECT_EQ(popup->indexOfChild(child), i);
        items.append(child->text(QAccessible::Name));
        for (int j = 0; j < child->childCount(); ++j)
            if (child->child(j)->role() == QAccessible::Slider)
                track = child->child(j);
    }
    // The two empty names are the separators, at 1 and 4. The indexes used below follow from this
    // order: 1 a separator, 2 Settings, 3 About.
    EXPECT_EQ(items, (QStringList { QStringLiteral("Brightness"), QString(), QStringLiteral("Settings…"),
                                    QStringLiteral("About Solvane"), QString(), QStringLiteral("Quit Solvane") }));
    ASSERT_TRUE(track) << "no slider under the menu";
    EXPECT_EQ(track->text(QAccessible::Name), QStringLiteral("Brightness"));
    EXPECT_EQ(popup->child(2)->role(), QAccessible::MenuItem);
    EXPECT_EQ(popup->child(1)->role(), QAccessible::Separator);

    // Pressed by assistive technology, an item runs its command.
    QAccessibleActionInterface* about = popup->child(3)->actionInterface();
    ASSERT_TRUE(about);
    about->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(h.application->calls, (std::vector { Call::AboutPanel, Call::Activate }));
}

TEST_F(Commands, exitTerminates)
{
    h.controller->exit();
    // The fake only records the request, so the test process lives on to check it.
    EXPECT_EQ(h.application->calls, std::vector { Call::Terminate });
}

TEST_F(Commands, theMenuItemsSendTheCommands)
{
    // The lambda returns nothing so that ASSERT_NE can be used in it. On a missing action it
    // leaves the lambda before the null pointer is used, but not the test.
    const auto trigger = [&](const char* name) {
        auto* action = menu().findChild<QAction*>(QString::fromLatin1(name));
        ASSERT_NE(action, nullptr) << name;
        action->trigger();
    };
    trigger("about");
    trigger("showSettings");
    EXPECT_TRUE(settings().isVisible());
    trigger("exit");
    // About gives the first two calls, showSettings the second Activate, exit the Terminate.
    EXPECT_EQ(h.application->calls, (std::vector { Call::AboutPanel, Call::Activate, Call::Activate, Call::Terminate }));
}

TEST_F(Commands, restoreCheckboxReadsAndWritesTheStore)
{
    auto* box = settings().findChild<QCheckBox*>(QStringLiteral("restoreBrightnessCtrl"));
    ASSERT_NE(box, nullptr);
    // Written to the store before the window is shown, so the box can be right only if showing
    // reads the store again. The clicks then take it from false to true and back to false.
    h.preferences->setObject(QStringLiteral("restoreBrightness"), false);
    h.controller->showSettings();
    EXPECT_FALSE(box->isChecked()) << "shows the registered or a stale value, not the store's";
    box->click();
    EXPECT_TRUE(h.preferences->boolForKey(QStringLiteral("restoreBrightness")));
    box->click();
    // A second store opened on the same file sees what was written there, not what the first one
    // holds in memory.
    PreferencesStore reread(h.preferences->filePath());
    EXPECT_FALSE(reread.boolForKey(QStringLiteral("restoreBrightness"))) << "not written to the file";
}

// The menu-focus task.
TEST_F(Commands, menuFocusTaskGivesTheSliderTheFocusOnlyInTheOpenStatusMenu)
{
    KeyRespondingSlider* slider = h.slider;
    {
        // Opened without telling the controller, so only the calls below schedule the task.
        const QSignalBlocker quiet(&menu());
        openMenu();
    }
    QMenu other;
    h.controller->menuWillOpen(&other);
    // The wait has to outlast the task's delay, or the check would pass before a wrongly scheduled
    // task could run.
    QTest::qWait(250);
    EXPECT_FALSE(slider->hasFocus()) << "another menu scheduled the task";

    h.controller->menuWillOpen(&menu());
    // No events are processed between the call and this check, so focus here could only have been
    // set by menuWillOpen itself.
    EXPECT_FALSE(slider->hasFocus()) << "focused before the delay";
    EXPECT_TRUE(QTest::qWaitFor([&] { return slider->hasFocus(); }, 1000)) << "never focused";
    menu().close();

    // Scheduled, then the menu closes before the task runs: nothing happens.
    h.controller->menuWillOpen(&menu());
    // Drops any focus left from the step before, so that focus found after the wait could only
    // come from the task.
    slider->clearFocus();
    QTest::qWait(250);
    EXPECT_FALSE(slider->hasFocus());
}

TEST_F(Commands, openingTheStatusMenuFocusesTheSliderAndUpSteps)
{
    h.drag(1.5f);
    openMenu();
    // Focus arrives with the delayed task, so the key is sent only once the slider has it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.slider->hasFocus(); }, 1000));
    // Through the menu's window, as the window system delivers keys to an open popup.
    QTest::keyClick(menu().windowHandle(), Qt::Key_Up);
    // The expected value is worked out as the slider does it: 0.1 added in double, the sum
    // narrowed once to float.
    EXPECT_EQ(h.slider->floatValue(), static_cast<float>(static_cast<double>(1.5f) + 0.1));
    EXPECT_EQ(h.storedLevel(), h.slider->floatValue());
    QTest::keyClick(menu().windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu().isVisible(); }, 1000)) << "Escape did not close the menu";
}

// The keyboard step, on the slider itself.
struct KeyCase {
    const char* name;
    float start;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool autoRepeat;
    // True also where the level cannot move: Up at 2.0 leaves 2.0 and still counts as a step.
    bool steps;        // sliderChanged runs
    float expected;    // the level afterwards, to the bit
    int presses = 1;   // the same key, one press after the other
};

// The hexadecimal floats name exact bits, which a rounded decimal would hide. Rows that do not
// step expect the start level unchanged.
const KeyCase keyCases[] = {
    // 1.234 + 0.1 in double precision, narrowed: 1.33399999, not snapped to 1.3.
    { "upDoesNotSnap", 1.234f, Qt::Key_Up, Qt::NoModifier, false, true, 0x1.558106p+0f },
    { "upAtTheTopStaysAndStillApplies", 2.0f, Qt::Key_Up, Qt::NoModifier, false, true, 2.0f },
    { "downBelowZeroStopsAtZero", 0.05f, Qt::Key_Down, Qt::NoModifier, false, true, 0.0f },
    { "downFromOne", 1.0f, Qt::Key_Down, Qt::NoModifier, false, true, 0.9f },
    { "shiftUpIsUp", 1.234f, Qt::Key_Up, Qt::ShiftModifier, false, true, 0x1.558106p+0f },
    { "altDownIsDown", 1.0f, Qt::Key_Down, Qt::AltModifier, false, true, 0.9f },
    { "autoRepeatSteps", 1.0f, Qt::Key_Down, Qt::NoModifier, true, true, 0.9f },
    { "left", 1.0f, Qt::Key_Left, Qt::NoModifier, false, false, 1.0f },
    { "right", 1.0f, Qt::Key_Right, Qt::NoModifier, false, false, 1.0f },
    { "pageUp", 1.0f, Qt::Key_PageUp, Qt::NoModifier, false, false, 1.0f },
    { "pageDown", 1.0f, Qt::Key_PageDown, Qt::NoModifier, false, false, 1.0f },
    { "home", 1.0f, Qt::Key_Home, Qt::NoModifier, false, false, 1.0f },
    { "end", 1.0f, Qt::Key_End, Qt::NoModifier, false, false, 1.0f },
    { "letter", 1.0f, Qt::Key_A, Qt::NoModifier, false, false, 1.0f },
    // Steps add up in double precision and only the reader narrows the sum: 1.0 + 0.1 + 0.1 + 0.1
    // read as a float is 1.29999995; narrowed at every press it would be 1.30000007.
    { "threeUpsFromOneSumInDouble", 1.0f, Qt::Key_Up, Qt::NoModifier, false, true, 0x1.4cccccp+0f, 3 },
    // 0.5 + 0.1 + 0.1 is 0.699999988, not 0.700000048.
    { "twoUpsFromAHalfSumInDouble", 0.5f, Qt::Key_Up, Qt::NoModifier, false, true, 0x1.666666p-1f, 2 },
    // 1.0 - 0.1 - 0.1 - 0.1 is 0.699999988, not 0.699999928.
    { "threeDownsFromOneSumInDouble", 1.0f, Qt::Key_Down, Qt::NoModifier, false, true, 0x1.666666p-1f, 3 },
    { "twoLettersDoNothing", 1.0f, Qt::Key_A, Qt::NoModifier, false, false, 1.0f, 2 },
};

// Stands for the menu around the slider: counts the keys that come through.
class KeyCounter : public QWidget {
public:
    int keys = 0;

protected:
    // Qt hands a key press on to the parent only if the child ignored it, so a count here means
    // that the slider let the key go.
    void keyPressEvent(QKeyEvent*) override { ++keys; }
};

struct KeySteps : testing::TestWithParam<KeyCase> {};

TEST_P(KeySteps, stepByATenthOrStopHere)
{
    const KeyCase& c = GetParam();
    KeyCounter parent;
    auto* slider = new KeyRespondingSlider(&parent);
    slider->setFloatValue(c.start);
    int actions = 0;
    QObject::connect(slider, &KeyRespondingSlider::action, [&](KeyRespondingSlider* sender) {
        EXPECT_EQ(sender, slider);
        ++actions;
    });
    for (int i = 0; i < c.presses; ++i) {
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QString(), c.autoRepeat);
        // sendEvent delivers at once and does not take the event over, so it may live on the
        // stack. Going through QApplication is what passes an ignored key on to the parent.
        QApplication::sendEvent(slider, &press);
    }

    // Comparing bits is stricter than comparing floats: -0.0 equals 0.0 as a float, but would fail
    // here for the step that stops at zero.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(slider->floatValue()), std::bit_cast<std::uint32_t>(c.expected))
        << slider->floatValue();
    EXPECT_EQ(actions, c.steps ? c.presses : 0);
    // Holds for the keys that do not step too: letters, Home or Left are swallowed, so the menu
    // does not act on them.
    EXPECT_EQ(parent.keys, 0) << "the key went past the slider";
}

// The prefix makes this suite Keys/KeySteps, apart from the plain KeySteps tests below.
INSTANTIATE_TEST_SUITE_P(Keys, KeySteps, testing::ValuesIn(keyCases), CaseName());

TEST(KeySteps, escapeGoesOnToTheMenu)
{
    KeyCounter parent;
    auto* slider = new KeyRespondingSlider(&parent);
    slider->setFloatValue(1.0f);
    QTest::keyClick(slider, Qt::Key_Escape);
    EXPECT_EQ(parent.keys, 1);
    EXPECT_EQ(slider->floatValue(), 1.0f);
}

// The percentage beside the track reads as the tooltip, after every set and while dragging; sets
// made while the slider is hidden (the menu closed) show at its showing.
TEST(KeySteps, thePercentageBesideTheTrackFollowsTheLevel)
{
    KeyRespondingSlider slider;
    QLabel* percentage = slider.percentageLabel();
    ASSERT_TRUE(percentage);
    slider.setFloatValue(1.4f);
    // The track counts in thousandths of a level, so 1.4 is 1400.
    EXPECT_EQ(slider.track()->value(), 1400) << "asked for while hidden";
    slider.setFloatValue(0.9f);
    slider.show();
    EXPECT_EQ(percentage->text(), QStringLiteral("45%"));
    EXPECT_EQ(slider.track()->value(), 900);
    slider.setFloatValue(0.8f);
    EXPECT_EQ(percentage->text(), QStringLiteral("40%")) << "a set while shown";
    slider.setFloatValue(0.9f);
    QTest::keyClick(&slider, Qt::Key_Up);
    // 0.9f is 0.899999976; with 0.1 added in double it is 0.999999976, which narrows to 1.0f and
    // reads 50%. Taken from the unnarrowed sum it would still be below 1.0 and read 49%.
    EXPECT_EQ(percentage->text(), QStringLiteral("50%"));
    slider.track()->setValue(1500); // as a drag moves it
    // 1500 thousandths are level 1.5, and 1.5 × 50 is 75.
    EXPECT_EQ(percentage->text(), QStringLiteral("75%"));
    EXPECT_EQ(slider.track()->tickInterval(), 1000) << "a mark at 1.0";
    EXPECT_NE(slider.track()->tickPosition(), QSlider::NoTicks);
}

TEST(KeySteps, neverTakesTheFocusByItself)
{
    KeyRespondingSlider slider;
    // NoFocus keeps Tab and clicks from giving focus, while setFocus in code still works.
    EXPECT_EQ(slider.focusPolicy(), Qt::NoFocus);
    // findChildren goes down through all levels, so the track and the labels are covered: a click
    // on one of them must not take the keys from the slider.
    for (const QWidget* child : slider.findChildren<QWidget*>())
        EXPECT_EQ(child->focusPolicy(), Qt::NoFocus) << child->metaObject()->className();
}

} // namespace
