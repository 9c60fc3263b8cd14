// A desktop front end (GNOME's Shell extension) as the program meets it: the hot keys handed to
// it while it runs, through the real controller and recorders over a fake inner registry, and
// the settings window's word on it.
#include "ControllerHarness.h"
#include "FrontEndHotKeyRegistry.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace RecordValues;

QVariantMap record(std::int64_t keyCode, std::uint64_t flags)
{
    return ShortcutRecord { keyCode, flags }.toMap();
}

QString noteOf(const ShortcutRecorder* recorder)
{
    const auto* note = recorder->findChild<QLabel*>(QStringLiteral("note"));
    return note ? note->text() : QStringLiteral("(no note)");
}

const DesktopFrontEnd::Accelerators recordedAccelerators {
    { QStringLiteral("StepUp"), QStringLiteral("<Control><Shift>Up") },
    { QStringLiteral("StepDown"), QStringLiteral("<Control><Alt>Down") },
};

struct FrontEndHotKeys : testing::Test {
    // A harness lives for good (its watcher holds it), and with it the front end and the inner
    // registry.
    void start(DesktopFrontEnd::State initial)
    {
        auto ownedFrontEnd = std::make_unique<FakeDesktopFrontEnd>();
        frontEnd = ownedFrontEnd.get();
        frontEnd->set(initial);
        auto owned = std::make_unique<FakeHotKeyRegistry>();
        inner = owned.get();
        h = &ControllerHarness::create(ControllerHarness::onePanel(0.5f),
                                       { { QStringLiteral("upShortcut"), record(upArrow, control | shift) },
                                         { QStringLiteral("downShortcut"), record(downArrow, control | alt) } },
                                       std::make_unique<FrontEndHotKeyRegistry>(std::move(owned), *frontEnd),
                                       std::move(ownedFrontEnd));
        h->start();
    }

    // The recorders, read afresh from the controller at each call; the settings window holds
    // them for good, so a null one ends the test.
    ShortcutRecorder& up() const { return recorder(h->controller->upShortcutCtrl); }
    ShortcutRecorder& down() const { return recorder(h->controller->downShortcutCtrl); }
    static ShortcutRecorder& recorder(const QPointer<ShortcutRecorder>& guarded)
    {
        ShortcutRecorder* const r = guarded.data();
        if (!r)
            std::abort();
        return *r;
    }

    FakeDesktopFrontEnd* frontEnd = nullptr;
    FakeHotKeyRegistry* inner = nullptr;
    ControllerHarness* h = nullptr;
};

TEST_F(FrontEndHotKeys, whileTheFrontEndRunsItHoldsTheKeysAndNoX11GrabIsMade)
{
    start(DesktopFrontEnd::State::On);
    EXPECT_TRUE(inner->events.empty()) << inner->events.size() << " calls of the inner registry";
    EXPECT_EQ(frontEnd->publishedHotKeys(), recordedAccelerators);

    // The Shell grants the one and refuses the other (GNOME's own workspace switch).
    frontEnd->reportHeld({ { QStringLiteral("StepUp"), true }, { QStringLiteral("StepDown"), false } });
    EXPECT_FALSE(up().isUnavailable());
    EXPECT_EQ(noteOf(&up()), QString());
    EXPECT_TRUE(down().isUnavailable());
    EXPECT_EQ(noteOf(&down()), QStringLiteral("In use by another program."));
}

TEST_F(FrontEndHotKeys, theKeysMoveWithTheFrontEndsState)
{
    start(DesktopFrontEnd::State::Absent);
    ASSERT_EQ(inner->registered.size(), 2u);
    EXPECT_TRUE(frontEnd->publishedHotKeys().isEmpty());
    // A report from a front end that does not hold the keys changes nothing.
    frontEnd->reportHeld({ { QStringLiteral("StepDown"), false } });
    EXPECT_FALSE(down().isUnavailable());

    frontEnd->set(DesktopFrontEnd::State::On);
    EXPECT_TRUE(inner->registered.empty());
    EXPECT_EQ(frontEnd->publishedHotKeys(), recordedAccelerators);
    EXPECT_TRUE(h->menu->services().hotKeys->seesKeysOfEveryWindow());

    // A new recording goes to the front end alone.
    up().setObjectValue(record('k', super));
    h->controller->shortcutRecorderDidEndRecording(h->controller->upShortcutCtrl);
    EXPECT_TRUE(inner->registered.empty());
    EXPECT_EQ(frontEnd->publishedHotKeys().value(QStringLiteral("StepUp")), QStringLiteral("<Super>k"));

    frontEnd->reportHeld({ { QStringLiteral("StepUp"), true }, { QStringLiteral("StepDown"), false } });
    EXPECT_TRUE(down().isUnavailable());

    // Back with X11's grabs, what they grant shows again.
    frontEnd->set(DesktopFrontEnd::State::Off);
    EXPECT_FALSE(down().isUnavailable()) << noteOf(&down()).toStdString();
    EXPECT_TRUE(frontEnd->publishedHotKeys().isEmpty());
    ASSERT_EQ(inner->registered.size(), 2u);
    EXPECT_EQ(inner->registered[0]->combo(), (KeyCombo { 'k', HotKeyModifier::Super }));
}

struct SettingsCase {
    const char* name;
    DesktopFrontEnd::State state;
    bool rowShown;
    bool turnOnShown;
    const char* note;
};

const SettingsCase settingsCases[] = {
    { "absent", DesktopFrontEnd::State::Absent, false, false, nullptr },
    { "off", DesktopFrontEnd::State::Off, true, true, "Solvane's GNOME Shell extension can put its slider" },
    { "on", DesktopFrontEnd::State::On, true, false, "Solvane's controls are in Quick Settings" },
};

struct FrontEndSettings : testing::TestWithParam<SettingsCase> {};

TEST_P(FrontEndSettings, sayWhereTheControlsAreAndOfferToTurnThemOn)
{
    const SettingsCase& c = GetParam();
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f));
    h.start();
    QWidget& window = *h.controller->settingsWindow;
    window.show();
    // The desktop's answer comes after the window is made.
    h.frontEnd->set(c.state);
    auto* row = window.findChild<QWidget*>(QStringLiteral("frontEndRow"));
    auto* note = window.findChild<QLabel*>(QStringLiteral("frontEndNote"));
    auto* turnOn = window.findChild<QPushButton*>(QStringLiteral("frontEndTurnOn"));
    ASSERT_TRUE(row && note && turnOn);
    EXPECT_EQ(row->isVisible(), c.rowShown);
    EXPECT_EQ(turnOn->isVisible(), c.turnOnShown);
    if (c.note) {
        EXPECT_TRUE(note->text().startsWith(QString::fromUtf8(c.note))) << note->text().toStdString();
    }
    if (c.turnOnShown) {
        turnOn->click();
        EXPECT_EQ(h.frontEnd->turnOnRequests, 1);
    }
    window.hide();
}

INSTANTIATE_TEST_SUITE_P(FrontEndHotKeys, FrontEndSettings, testing::ValuesIn(settingsCases), CaseName());

struct AcceleratorCase {
    const char* name;
    KeyCombo combo;
    const char* accelerator;
};

const AcceleratorCase acceleratorCases[] = {
    { "controlShiftUp", { upArrow, HotKeyModifier::Control | HotKeyModifier::Shift }, "<Control><Shift>Up" },
    { "allFour", { 'a', HotKeyModifier::Control | HotKeyModifier::Alt | HotKeyModifier::Shift | HotKeyModifier::Super },
      "<Control><Alt><Shift><Super>a" },
    { "functionKeyAlone", { 0xffc4, 0 }, "F7" },
    { "brightnessKey", { 0x1008ff02, 0 }, "XF86MonBrightnessUp" },
    { "noKey", { 0, HotKeyModifier::Control }, "" },
};

struct Accelerators : testing::TestWithParam<AcceleratorCase> {};

TEST_P(Accelerators, areWrittenAsTheShellParsesThem)
{
    EXPECT_EQ(FrontEndHotKeyRegistry::accelerator(GetParam().combo), QString::fromLatin1(GetParam().accelerator));
}

INSTANTIATE_TEST_SUITE_P(FrontEndHotKeys, Accelerators, testing::ValuesIn(acceleratorCases), CaseName());

} // namespace
