/*
 * Drives the up and down shortcuts from the stored record to the step of the slider, mostly
 * through a whole program over a fake registry that logs what is registered and lets a test press
 * a combination. A record holds a key code and wide modifier flags; the controller reduces the
 * flags to a small mask, registers one hot key per direction and reloads both when a recorder
 * ends. State changes travel back from the hot key to its recorder's note and, for failures, to a
 * notice. The later tests take the session registry and the recorder control on their own, without
 * the controller.
 */
#include "ControllerHarness.h"
#include "SessionHotKeyRegistry.h"
#include "X11HotKeyRegistry.h"

#include <QLabel>

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

using Event = FakeHotKeyRegistry::Event;

using namespace RecordValues;

// Gives the map form of a record, which is both what the preferences hold under a shortcut's name
// and what a recorder takes and returns as its object value, so one helper serves for input and
// expectation.
QVariantMap record(std::int64_t keyCode, std::uint64_t flags)
{
    return ShortcutRecord { keyCode, flags }.toMap();
}

// One row of the flag reduction: the wide flags of a stored record and the mask a hot key is
// registered with.
struct MaskCase {
    const char* name;
    std::uint64_t flags;
    std::uint64_t mask;
};

// The four bits that may come through are 0x100 for super, 0x200 for shift, 0x800 for alt and
// 0x1000 for control, so all four add up to 0x1b00. The last rows mix in bits that have no place
// in the mask: 0x10000 | control must give plain 0x1000, or the registered combination would
// differ from the one pressed.
const MaskCase maskCases[] = {
    { "commandAndShift", super | shift, 0x300 },
    { "commandAlone", super, 0x100 },
    { "optionAlone", alt, 0x800 },
    { "controlAlone", control, 0x1000 },
    { "shiftAlone", shift, 0x200 },
    { "allFour", super | alt | control | shift, 0x1b00 },
    { "capsLockDropped", 0x10000 | control, 0x1000 },
    { "functionKeyBitDropped", 0x800000 | alt, 0x800 },
    { "keypadAndHelpBitsDropped", 0x200000 | 0x400000 | shift, 0x200 },
    { "deviceBitsAndHighBitsDropped", 0xffffull | (0xffull << 24) | (1ull << 40), 0 },
};

struct Masks : testing::TestWithParam<MaskCase> {};

TEST_P(Masks, keepOnlyTheFourModifiers)
{
    EXPECT_EQ(SolvaneAppDelegate::hotKeyModifierMask(GetParam().flags), GetParam().mask);
}

INSTANTIATE_TEST_SUITE_P(HotKeys, Masks, testing::ValuesIn(maskCases), CaseName());

// A started program with both hot keys recorded as Control+Alt+Up and Control+Alt+Down.
struct HotKeys : testing::Test {
    // The harness is made with the fixture but not started, so the records are in the store before
    // SetUp lets the controller read them.
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f),
                                                     { { QStringLiteral("upShortcut"), record(upArrow, control | alt) },
                                                       { QStringLiteral("downShortcut"), record(downArrow, control | alt) } });
    // 0x1800 is control 0x1000 plus alt 0x800, the reduced form of the flags recorded above.
    // Presses and logged events are matched against this form, not against the wide flags.
    const KeyCombo upCombo { upArrow, 0x1800 };
    const KeyCombo downCombo { downArrow, 0x1800 };

    void SetUp() override { h.start(); }
};

// One level before a press, with the level expected after one press up and after one press down
// from that same start.
struct StepCase {
    const char* name;
    float before;
    float up;
    float down;
};

// Results to the bit: snapped in single precision, stepped in double, narrowed, bounded.
const StepCase stepCases[] = {
    { "zero", 0.0f, 0x1.99999ap-4f, 0.0f },
    { "snapsDownFirst", 0.04f, 0x1.99999ap-4f, 0.0f },
    { "halfATenthRoundsUp", 0.05f, 0x1.99999ap-3f, 0x1.99999ap-30f },
    { "tenthDownEndsJustAboveZero", 0.1f, 0x1.99999ap-3f, 0x1.99999ap-30f },
    { "quarter", 0.25f, 0x1.99999ap-2f, 0x1.99999cp-3f },
    { "one", 1.0f, 0x1.19999ap+0f, 0x1.ccccccp-1f },
    { "notTheFloatNearest1point3", 1.234f, 0x1.4ccccep+0f, 0x1.19999ap+0f },
    { "halfwayRoundsAwayFromZero", 1.25f, 0x1.666666p+0f, 0x1.333332p+0f },
    { "levelFromTheWatcher", 1.5625f, 0x1.b33334p+0f, 0x1.8p+0f },
    { "upIsBoundedAtTwo", 1.95f, 2.0f, 0x1.e66666p+0f },
    { "two", 2.0f, 2.0f, 0x1.e66666p+0f },
};

// The parameter comes in through WithParamInterface because HotKeys already brings testing::Test;
// TestWithParam would add it a second time and make the base ambiguous.
struct Steps : HotKeys, testing::WithParamInterface<StepCase> {};

// A press first snaps the level to the nearest tenth, then moves it by a tenth, then bounds it to
// 0 to 2. From 1.234 the snap gives 1.2, so up ends near 1.3 and down near 1.1; from 1.95 it gives
// 2.0, so up stays at 2.0 and down ends near 1.9.
TEST_P(Steps, snapStepAndBound)
{
    const StepCase& c = GetParam();
    for (const auto& [combo, expected] : { std::pair { upCombo, c.up }, std::pair { downCombo, c.down } }) {
        // Each direction starts again from the row's level, since the first press has moved it.
        // The writes are cleared after the drag so that the count below holds what the press
        // caused and nothing of the drag.
        h.drag(c.before);
        h.displays->clearWrites();
        h.hotKeys->press(combo);
        // Comparing the bits is stricter than comparing floats: it tells -0.0 from 0.0 and shows
        // the tiny rest 0x1.99999ap-30f, left when the double 0.1 is taken from the float 0.1,
        // which a tolerance would hide.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(h.slider->floatValue()), std::bit_cast<std::uint32_t>(expected))
            << (combo == upCombo ? "up: " : "down: ") << h.slider->floatValue();
        // Applied every time, also at a bound where the level stays.
        EXPECT_EQ(h.panelWrites().size(), 1u);
        // The step must reach the preferences as well as the slider, with the same narrowed value.
        EXPECT_EQ(h.storedLevel(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(HotKeys, Steps, testing::ValuesIn(stepCases), CaseName());

TEST_F(HotKeys, startUpLoadsTheRecordersAndRegistersBoth)
{
    EXPECT_EQ(h.controller->upShortcutCtrl->objectValue(), QVariant(record(upArrow, control | alt)));
    EXPECT_EQ(h.controller->downShortcutCtrl->objectValue(), QVariant(record(downArrow, control | alt)));
    // Exactly two events means that filling the recorders at the start does not register anything
    // a second time.
    ASSERT_EQ(h.hotKeys->events.size(), 2u);
    // Up comes before down, and the reload test below relies on the same order.
    EXPECT_EQ(h.hotKeys->events[0].identifier, QStringLiteral("SVUpHotKey"));
    EXPECT_EQ(h.hotKeys->events[0].combo, upCombo);
    EXPECT_EQ(h.hotKeys->events[1].identifier, QStringLiteral("SVDownHotKey"));
    EXPECT_EQ(h.hotKeys->events[1].combo, downCombo);
    EXPECT_EQ(h.controller->upShortcutCtrl->displayText(), QStringLiteral("Ctrl+Alt+↑"));
}

// Ending a recording rebuilds both hot keys, one after the other: the old one is unregistered
// before its successor is registered. Otherwise a combination that did not change, as down here,
// would be asked for while its old hot key still held it.
TEST_F(HotKeys, aNewUpRecordReplacesUpCompletelyBeforeDownIsRebuilt)
{
    // Drops the two registrations of the start, so the log compared below holds the reload alone.
    h.hotKeys->events.clear();
    h.controller->upShortcutCtrl->setObjectValue(record(0xffc4 /* F7 */, super | shift));
    h.controller->shortcutRecorderDidEndRecording(h.controller->upShortcutCtrl);

    const KeyCombo newUp { 0xffc4, 0x300 };
    const std::vector<std::pair<Event::Kind, KeyCombo>> expected {
        { Event::Unregister, upCombo }, { Event::Register, newUp },
        { Event::Unregister, downCombo }, { Event::Register, downCombo } };
    // Has to stop the test on a mismatch, because the loop indexes the log by the expected length.
    ASSERT_EQ(h.hotKeys->events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(h.hotKeys->events[i].kind, expected[i].first) << i;
        EXPECT_EQ(h.hotKeys->events[i].combo, expected[i].second) << i;
    }
    // A level on a tenth makes the outcome plain: the old combination must leave 1.0 alone, and
    // the new one must take it to 1.1.
    h.drag(1.0f);
    h.hotKeys->press(upCombo);
    EXPECT_EQ(h.slider->floatValue(), 1.0f) << "the old combination still steps";
    h.hotKeys->press(newUp);
    EXPECT_EQ(h.slider->floatValue(), 0x1.19999ap+0f);

    // Changes wait in memory until they are committed. A second store opened on the same path then
    // reads the file itself, so the check cannot be met by the first store's memory.
    ASSERT_TRUE(h.preferences->commitPending());
    PreferencesStore reread(h.preferences->filePath());
    EXPECT_EQ(ShortcutRecord::from(reread.objectForKey(QStringLiteral("upShortcut")))->keyCode, 0xffc4);
}

TEST_F(HotKeys, aClearedRecorderRemovesTheGroupAndItsHotKey)
{
    // An invalid QVariant is how a recorder says it has no shortcut; the controller then removes
    // the stored group instead of writing an empty one.
    h.controller->upShortcutCtrl->setObjectValue(QVariant());
    h.controller->shortcutRecorderDidEndRecording(h.controller->upShortcutCtrl);
    // The field must be empty too, not merely the registry: a hot key left there would be
    // unregistered again at the next reload.
    EXPECT_FALSE(h.controller->upActivationHotKey);
    EXPECT_EQ(h.hotKeys->find(QStringLiteral("SVUpHotKey")), nullptr);
    // Without the commit the file could still hold the old group when it is read below.
    ASSERT_TRUE(h.preferences->commitPending());
    QFile file(h.preferences->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_FALSE(text.contains("[upShortcut]")) << text.constData();
    EXPECT_TRUE(text.contains("[downShortcut]")) << text.constData();

    // The next start registers the down hot key only, and the up recorder shows none.
    ControllerHarness& restarted = h.restart();
    restarted.start();
    // Nothing stored reads back as an invalid value, the same state that clearing left, so the
    // shortcut does not return with a default.
    EXPECT_FALSE(restarted.controller->upShortcutCtrl->objectValue().isValid());
    ASSERT_EQ(restarted.hotKeys->registered.size(), 1u);
    EXPECT_EQ(restarted.hotKeys->registered[0]->identifier(), QStringLiteral("SVDownHotKey"));
}

// The settings window is made at its first showing, after the hot keys were registered: its
// recorders show the stored shortcuts and what became of them, then and at later changes.
TEST(HotKeysSettingsOpenedLater, theRecordersShowTheStoredShortcutsAndTheirStates)
{
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f),
                                                     { { QStringLiteral("upShortcut"), record('k', control) },
                                                       { QStringLiteral("downShortcut"), record(downArrow, control | alt) } });
    // Control+K is refused from the first registration on, before any recorder exists that could
    // show it. The state has to be kept until the window is made.
    h.hotKeys->taken.push_back(KeyCombo { 'k', 0x1000 });
    // With false the settings window is not made at the start, which the next check confirms.
    h.start(false);
    EXPECT_FALSE(h.controller->settingsWindow) << "made before it was shown";
    // The refused hot key is not among the registered ones, so the one counted here is down.
    EXPECT_EQ(h.hotKeys->registered.size(), 1u);

    h.controller->showSettings();
    ASSERT_TRUE(h.controller->settingsWindow);
    EXPECT_TRUE(h.controller->settingsWindow->isVisible());
    // These pointers can be read only now, because the recorders are made together with the
    // window.
    ShortcutRecorder* up = h.controller->upShortcutCtrl;
    ShortcutRecorder* down = h.controller->downShortcutCtrl;
    ASSERT_TRUE(up && down);
    EXPECT_EQ(up->objectValue(), QVariant(record('k', control)));
    EXPECT_EQ(down->displayText(), QStringLiteral("Ctrl+Alt+↓"));
    EXPECT_TRUE(up->isUnavailable());
    EXPECT_EQ(up->findChild<QLabel*>(QStringLiteral("note"))->text(), QStringLiteral("In use by another program."));
    EXPECT_FALSE(down->isUnavailable());

    // A change after the window was made reaches its recorder too.
    h.hotKeys->taken.clear();
    // Nothing in the test asks for a new attempt: the program has to notice by itself that the
    // combination is free. The wait runs the event loop, with ten seconds as its limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !up->isUnavailable(); }, 10000)) << "never shown free";
    // Showing the settings while they are visible hides them, so the same call works as a toggle.
    h.controller->showSettings();
    EXPECT_FALSE(h.controller->settingsWindow->isVisible());
}

TEST_F(HotKeys, aCallbackFromNeitherRecorderStoresNothingAndRebuildsBoth)
{
    // Built over the same registry and holding a valid record, so being unknown to the controller
    // is the one reason its value is not stored.
    ShortcutRecorder stranger(*h.hotKeys);
    stranger.setObjectValue(record('x', control));
    h.hotKeys->events.clear();
    h.controller->shortcutRecorderDidEndRecording(&stranger);
    // An unregister and a register for each of the two hot keys: the reload runs whichever
    // recorder reported, and takes its values from the store.
    EXPECT_EQ(h.hotKeys->events.size(), 4u);
    EXPECT_EQ(ShortcutRecord::from(h.preferences->objectForKey(QStringLiteral("upShortcut")))->keyCode, upArrow);
    EXPECT_EQ(h.hotKeys->registered.size(), 2u);
}

TEST_F(HotKeys, aCombinationAnotherProgramHoldsIsShownOnItsRecorder)
{
    // Marked as taken before the recording ends, since the reload registers at once and the
    // refusal must come from that attempt.
    h.hotKeys->taken.push_back(KeyCombo { 'k', 0x1000 });
    h.controller->upShortcutCtrl->setObjectValue(record('k', control));
    h.controller->shortcutRecorderDidEndRecording(h.controller->upShortcutCtrl);
    const ShortcutRecorder* up = h.controller->upShortcutCtrl.data();
    const ShortcutRecorder* down = h.controller->downShortcutCtrl.data();
    ASSERT_TRUE(up && down);
    EXPECT_TRUE(up->isUnavailable());
    EXPECT_FALSE(down->isUnavailable());
    // The hot key stays in its field, to be unregistered at the next reload like any other.
    EXPECT_TRUE(h.controller->upActivationHotKey);

    // Kept in the store, and taken once the other program lets it go.
    const std::optional<ShortcutRecord> stored = ShortcutRecord::from(h.preferences->objectForKey(QStringLiteral("upShortcut")));
    // Guards the dereference below; a refused record that had been dropped from the store would
    // give an empty optional here.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->keyCode, std::uint64_t { 'k' });
    EXPECT_EQ(h.controller->upShortcutCtrl->findChild<QLabel*>(QStringLiteral("note"))->text(),
              QStringLiteral("In use by another program."));
    EXPECT_EQ(h.controller->upShortcutCtrl->findChild<QLabel*>(QStringLiteral("kept"))->text(),
              QStringLiteral("Kept: it works as soon as that program lets it go."));
    h.hotKeys->taken.clear();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !up->isUnavailable(); }, 10000))
        << "never registered once free";
    // Compares with the hot key now in the field rather than one remembered from before the wait,
    // so the test holds whether the retry keeps the object or replaces it.
    ASSERT_TRUE(h.controller->upActivationHotKey);
    EXPECT_NE(std::find(h.hotKeys->registered.begin(), h.hotKeys->registered.end(), h.controller->upActivationHotKey.get()),
              h.hotKeys->registered.end());
}

// What the user is told when a shortcut cannot be had: at the start for a stored one, and
// whenever a registry learns it later (a new keymap, the desktop's answer): the recorder's note,
// and one notice that names the combination.
TEST(HotKeyTrouble, aStoredShortcutAnotherProgramHoldsIsSaidAtTheStartOnce)
{
    // The registry is filled before it is handed over, because the start registers at once and the
    // refusal has to happen there.
    auto registry = std::make_unique<FakeHotKeyRegistry>();
    registry->taken.push_back(KeyCombo { downArrow, 0x1800 });
    ControllerHarness& h = ControllerHarness::create(
        ControllerHarness::onePanel(0.5f),
        { { QStringLiteral("upShortcut"), record(upArrow, control | alt) },
          { QStringLiteral("downShortcut"), record(downArrow, control | alt) } },
        std::move(registry));
    h.start();
    ShortcutRecorder* up = h.controller->upShortcutCtrl;
    ShortcutRecorder* down = h.controller->downShortcutCtrl;
    ASSERT_TRUE(up && down);
    // One notice for two shortcuts: up was granted, and a granted one is not mentioned.
    ASSERT_EQ(h.notices->notices.size(), 1u);
    EXPECT_EQ(h.notices->notices[0].summary, QStringLiteral("Solvane cannot use the shortcut Ctrl+Alt+↓"));
    EXPECT_TRUE(h.notices->notices[0].body.contains(QStringLiteral("Another program holds")));
    // The combination is kept, as the recorder says: the notice does not ask for another one.
    EXPECT_TRUE(h.notices->notices[0].body.contains(QStringLiteral("Solvane keeps it and takes it as soon as it is free")))
        << h.notices->notices[0].body.toStdString();
    EXPECT_FALSE(h.notices->notices[0].body.contains(QStringLiteral("Record another one")));
    EXPECT_TRUE(down->isUnavailable());
    EXPECT_FALSE(up->isUnavailable());
    // Every reload registers it again, and fails again: said once.
    h.controller->shortcutRecorderDidEndRecording(h.controller->upShortcutCtrl);
    // The reload makes a new failed attempt for down, but its state for the user has not changed,
    // so the count stays at one.
    EXPECT_EQ(h.notices->notices.size(), 1u);
}

// A state that a registry may report after registration, with what the recorder's note and the
// notice must then say.
struct LaterCase {
    const char* name;
    HotKeyState state;
    const char* note; // null: none
    const char* body; // a part of the notice's body; null: no notice
};

// Waiting is the one row without a notice: an answer may still come, so the recorder shows it and
// the user is not disturbed.
const LaterCase laterCases[] = {
    { "takenAfterANewKeymap", HotKeyState::Taken, "In use by another program.", "Another program holds" },
    { "notConfirmed", HotKeyState::NotConfirmed, "Not confirmed by the desktop.", "did not confirm" },
    { "noAnswer", HotKeyState::NoAnswer, "The desktop did not answer.", "got no answer" },
    { "waiting", HotKeyState::Waiting, "Waiting for the desktop's answer…", nullptr },
};

// Takes the started program from HotKeys and adds the row as a parameter, in the same way as
// Steps.
struct Later : HotKeys, testing::WithParamInterface<LaterCase> {};

TEST_P(Later, changesOfStateAreShownAndSaid)
{
    const LaterCase& c = GetParam();
    ShortcutRecorder* recorder = h.controller->upShortcutCtrl;
    ASSERT_TRUE(recorder);
    const auto* note = recorder->findChild<QLabel*>(QStringLiteral("note"));
    ASSERT_TRUE(note);
    // The state is set on the registered hot key itself, as a registry would do it, so the change
    // has to pass through the handler the controller put there.
    HotKey* up = h.hotKeys->find(QStringLiteral("SVUpHotKey"));
    ASSERT_TRUE(up);
    // The counts below start from zero, which holds only if the start brought no trouble.
    ASSERT_TRUE(h.notices->notices.empty());
    // The second round shows that recovery resets the memory of what was said: after round 1 there
    // is one notice, after round 2 there are two, and for waiting still none.
    for (int round = 1; round <= 2; ++round) {
        up->setState(c.state);
        EXPECT_EQ(note->text(), QString::fromUtf8(c.note));
        ASSERT_EQ(h.notices->notices.size(), c.body ? static_cast<std::size_t>(round) : 0u) << "round " << round;
        // Without a notice the list is empty, and back() on an empty vector is undefined.
        if (c.body) {
            EXPECT_EQ(h.notices->notices.back().summary, QStringLiteral("Solvane cannot use the shortcut Ctrl+Alt+↑"));
            EXPECT_TRUE(h.notices->notices.back().body.contains(QString::fromUtf8(c.body)))
                << h.notices->notices.back().body.toStdString();
        }
        // Working again, it is said again when it fails next.
        up->setState(HotKeyState::Active);
        EXPECT_EQ(note->text(), QString());
        EXPECT_FALSE(recorder->isUnavailable());
    }
}

INSTANTIATE_TEST_SUITE_P(HotKeys, Later, testing::ValuesIn(laterCases), CaseName());

// The session's hot keys wait until a holder is chosen, and go whole from one holder to the next.
TEST(SessionHotKeys, waitForAHolderAndGoOverWhole)
{
    // X11 grabs without a display: every one fails, as taken.
    auto x11 = std::make_shared<X11HotKeyRegistry>("no-such-display");
    // No holder is chosen yet, so the session accepts hot keys and keeps them as waiting, without
    // trying the X11 registry it was given.
    SessionHotKeyRegistry session(x11);
    HotKey up(QStringLiteral("SVUpHotKey"), { upArrow, 0x1800 });
    HotKey down(QStringLiteral("SVDownHotKey"), { downArrow, 0x1800 });
    EXPECT_TRUE(session.registerHotKey(&up));
    EXPECT_TRUE(session.registerHotKey(&down));
    EXPECT_EQ(up.state(), HotKeyState::Waiting);
    EXPECT_EQ(down.state(), HotKeyState::Waiting);
    // Taken back while still waiting, so the hand-over below must pass on up alone.
    session.unregisterHotKey(&down);

    auto desktop = std::make_unique<FakeHotKeyRegistry>();
    // The session takes ownership in useDesktop; this plain pointer is for looking in, and is
    // valid only while the desktop registry remains the holder.
    FakeHotKeyRegistry* fake = desktop.get();
    fake->everyWindow = true;
    session.useDesktop(std::move(desktop));
    EXPECT_TRUE(session.usesDesktop());
    EXPECT_EQ(fake->registered, std::vector<HotKey*> { &up }) << "an unregistered hot key went over";
    EXPECT_EQ(up.state(), HotKeyState::Active);
    // The answer comes from the present holder, here the fake with everyWindow set.
    EXPECT_TRUE(session.seesKeysOfEveryWindow());
    int fired = 0;
    // The action is set after the hand-over and still fires, because the fake holds the very same
    // HotKey object and not a copy.
    up.setAction([&](HotKey*) { ++fired; });
    fake->press(up.combo());
    EXPECT_EQ(fired, 1);
    // With a holder chosen, a new registration goes straight to it and does not wait.
    EXPECT_TRUE(session.registerHotKey(&down));
    EXPECT_EQ(fake->registered.size(), 2u);

    std::vector<HotKeyState> told;
    up.setStateHandler([&](HotKeyState state) { told.push_back(state); });
    // The desktop's registry goes with the hand-over.
    session.useX11();
    EXPECT_FALSE(session.usesDesktop());
    EXPECT_EQ(up.state(), HotKeyState::Taken);
    EXPECT_EQ(down.state(), HotKeyState::Taken);
    // States in between may be reported as well, so only the last one counts; the check for
    // emptiness keeps back() defined.
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), HotKeyState::Taken);
}

struct DamagedCase {
    const char* name;
    QVariant value;
};

// Each map spoils one half and leaves the other readable, so neither a bad key code nor bad flags
// may be read as zero or wrapped to a large unsigned number. The plain string is not a map at all.
const DamagedCase damagedCases[] = {
    { "plainString", QStringLiteral("ctrl+alt+up") },
    { "negativeKeyCode", QVariantMap { { QStringLiteral("keyCode"), QStringLiteral("-5") },
                                       { QStringLiteral("modifierFlags"), QStringLiteral("786432") } } },
    { "nonNumericFlags", QVariantMap { { QStringLiteral("keyCode"), QStringLiteral("65362") },
                                       { QStringLiteral("modifierFlags"), QStringLiteral("ctrl") } } },
    { "negativeFlags", QVariantMap { { QStringLiteral("keyCode"), QStringLiteral("65362") },
                                     { QStringLiteral("modifierFlags"), QStringLiteral("-1") } } },
};

struct Damaged : testing::TestWithParam<DamagedCase> {};

TEST_P(Damaged, valuesThatAreNoRecordRegisterNothing)
{
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f),
                                                     { { QStringLiteral("upShortcut"), GetParam().value } });
    h.start();
    // No down shortcut is stored either, so an empty log means the damaged value did not even lead
    // to an attempt.
    EXPECT_TRUE(h.hotKeys->events.empty());
    EXPECT_FALSE(h.controller->upActivationHotKey);
    EXPECT_FALSE(h.controller->upShortcutCtrl->objectValue().isValid());
}

INSTANTIATE_TEST_SUITE_P(HotKeys, Damaged, testing::ValuesIn(damagedCases), CaseName());

// The recorder control, as a user drives it.
struct Recorder : testing::Test {
    // Declared before the recorder that refers to it, so it is built first and destroyed last. The
    // spy and the field in turn need the finished recorder.
    FakeHotKeyRegistry registry;
    ShortcutRecorder recorder { registry };
    QSignalSpy ended { &recorder, &ShortcutRecorder::recordingEnded };
    QPushButton* field = recorder.findChild<QPushButton*>(QStringLiteral("field"));

    // Leaves the recorder shown, holding Control+Alt+Up and already recording, so a test can press
    // a key at once. The old value is there for the cases that must keep or clear it.
    void SetUp() override
    {
        recorder.setObjectValue(record(upArrow, control | alt));
        recorder.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&recorder));
        QTest::mouseClick(field, Qt::LeftButton);
        ASSERT_TRUE(recorder.isRecording());
    }
    // Sends the event straight to the field and returns once it is handled, so the outcome does
    // not depend on focus or on the window system's own handling of a key.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(field, &event);
    }
};

struct RecordingCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QVariant result;
    QString text;
};

// Qt names the letter key by its capital, 0x42 for B, while the record must hold the lower-case
// keysym 0x62; the text shown is a capital again. Function and brightness keys are accepted
// without a modifier. Escape ends with the old record, and Backspace and Delete end with none.
const RecordingCase recordingCases[] = {
    { "withModifiers", Qt::Key_Down, Qt::ControlModifier | Qt::ShiftModifier, record(downArrow, control | shift),
      QStringLiteral("Ctrl+Shift+↓") },
    { "letterIsTheUnshiftedKeysym", Qt::Key_B, Qt::MetaModifier, record('b', super), QStringLiteral("Super+B") },
    { "functionKeyAlone", Qt::Key_F7, Qt::NoModifier, record(0xffc4, 0), QStringLiteral("F7") },
    { "brightnessKeyAlone", Qt::Key_MonBrightnessUp, Qt::NoModifier, record(0x1008ff02, 0),
      QStringLiteral("Brightness Up") },
    { "escapeKeepsTheOldOne", Qt::Key_Escape, Qt::NoModifier, record(upArrow, control | alt),
      QStringLiteral("Ctrl+Alt+↑") },
    { "backspaceClears", Qt::Key_Backspace, Qt::NoModifier, QVariant(), QStringLiteral("Click to record") },
    { "deleteClears", Qt::Key_Delete, Qt::NoModifier, QVariant(), QStringLiteral("Click to record") },
};

struct Recordings : Recorder, testing::WithParamInterface<RecordingCase> {};

TEST_P(Recordings, endWithTheFirstAcceptedKey)
{
    const RecordingCase& c = GetParam();
    press(c.key, c.modifiers);
    EXPECT_FALSE(recorder.isRecording());
    // Exactly one signal, also when Escape changed nothing: the controller reloads on this signal,
    // so a second one would rebuild the hot keys twice.
    EXPECT_EQ(ended.count(), 1);
    EXPECT_EQ(recorder.objectValue(), c.result);
    EXPECT_EQ(recorder.displayText(), c.text);
}

INSTANTIATE_TEST_SUITE_P(HotKeys, Recordings, testing::ValuesIn(recordingCases), CaseName());

TEST_F(Recorder, aKeyWithoutModifierIsRefusedAndTheRecordingGoesOn)
{
    // A modifier pressed by itself is the start of a combination, so it must not end the
    // recording, although the event carries the shift modifier.
    press(Qt::Key_Shift, Qt::ShiftModifier);
    press(Qt::Key_A);
    // The arrow shows that the rule is not about letters alone: unlike F7, it needs a modifier.
    press(Qt::Key_Up);
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(ended.count(), 0);
    press(Qt::Key_A, Qt::AltModifier);
    EXPECT_EQ(recorder.objectValue(), QVariant(record('a', alt)));
    EXPECT_EQ(ended.count(), 1);
}

// The button works while a recording runs, and clearing and ending together must give one signal,
// not one for each.
TEST_F(Recorder, theClearButtonClearsAndEnds)
{
    QTest::mouseClick(recorder.findChild<QToolButton*>(QStringLiteral("clear")), Qt::LeftButton);
    EXPECT_FALSE(recorder.objectValue().isValid());
    EXPECT_EQ(ended.count(), 1);
}

} // namespace
