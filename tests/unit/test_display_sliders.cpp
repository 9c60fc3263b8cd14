// The "Displays" part of the status menu over fake display services: one slider per display that
// moves only its own, the main slider moving them all again, names, displays that come and go,
// levels and ranges kept by a display's identity, and the ranges in the settings window.
#include "ControllerHarness.h"
#include "DisplaySliders.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

using Id = FakeDisplayServices::DisplayId;
using Description = DisplayServices::Description;

constexpr Id monitorA = 0x10000;
constexpr Id monitorB = 0x10001;
constexpr Id panelId = 1;

FakeDisplayServices::Display display(Id id, float brightness = 1.0f)
{
    FakeDisplayServices::Display d;
    d.id = id;
    d.brightness = brightness;
    return d;
}

Description monitor(const std::string& serial, const std::string& connector, const std::string& model = "FAKE U2720Q")
{
    return {model, connector, "DEL-4123-s" + serial, 100, {}};
}

DisplaySliders& slidersOf(ControllerHarness& h)
{
    DisplaySliders* sliders = h.menu->displaySliders();
    EXPECT_NE(sliders, nullptr);
    return *sliders;
}

// Two monitors of one model, A on DP-3 and B on DP-4, started at the registered level 2.0.
ControllerHarness& startWithTwo(ControllerHarness& h, bool swapped = false)
{
    h.displays->setDescription(swapped ? monitorB : monitorA, monitor("A1", "card0-DP-3"));
    h.displays->setDescription(swapped ? monitorA : monitorB, monitor("B2", "card0-DP-4"));
    h.start();
    return h;
}

const DisplaySliders::Row* rowNamed(ControllerHarness& h, const QString& name)
{
    for (const DisplaySliders::Row& row : slidersOf(h).rows())
        if (row.name == name)
            return &row;
    ADD_FAILURE() << "no display named " << name.toStdString();
    return nullptr;
}

void moveOwn(const DisplaySliders::Row& row, float level)
{
    ASSERT_TRUE(row.slider);
    row.slider->setFloatValue(level);
    emit row.slider->action(row.slider);
}

// Moves display `which`'s own slider (0 or 1), or the main one (-1), to `level`.
void apply(ControllerHarness& h, int which, float level)
{
    if (which < 0)
        h.drag(level);
    else
        moveOwn(slidersOf(h).rows()[static_cast<std::size_t>(which)], level);
}

// Each step moves one display's slider (`which` 0 or 1) or the main one (-1); afterwards the two
// monitors hold the panel brightness given, and the sliders show the levels given.
struct Step {
    const char* what;
    int which;
    float level;
    float brightnessA;
    float brightnessB;
    float shownA;
    float shownB;
};

TEST(DisplaySlidersTest, EachSliderMovesItsOwnDisplayAndTheMainSliderMovesThemAllAgain)
{
    ControllerHarness& h = startWithTwo(ControllerHarness::create({display(monitorA), display(monitorB)}));
    const QString nameA = QStringLiteral("FAKE U2720Q (card0-DP-3)");
    const QString nameB = QStringLiteral("FAKE U2720Q (card0-DP-4)");
    ASSERT_EQ(slidersOf(h).rows().size(), 2u);
    EXPECT_EQ(slidersOf(h).rows()[0].name, nameA);
    EXPECT_EQ(slidersOf(h).rows()[1].name, nameB);
    const Step steps[] = {
        {"B to 1.5", 1, 1.5f, 1.0f, 0.5f, 2.0f, 1.5f},
        {"A to 0.5, the overlay range", 0, 0.5f, 0.0625f, 0.5f, 0.5f, 1.5f},
        {"B to 0.005, the dark range", 1, 0.005f, 0.0625f, 0.0f, 0.5f, 0.005f},
        {"A to 1.75", 0, 1.75f, 0.75f, 0.0f, 1.75f, 0.005f},
        {"the main slider to 1.25", -1, 1.25f, 0.25f, 0.25f, 1.25f, 1.25f},
        {"A to 0.3 after it", 0, 0.3f, 0.0625f, 0.25f, 0.3f, 1.25f},
        {"the main slider to 0.5", -1, 0.5f, 0.0625f, 0.0625f, 0.5f, 0.5f},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        apply(h, step.which, step.level);
        EXPECT_EQ(h.panel(monitorA), step.brightnessA);
        EXPECT_EQ(h.panel(monitorB), step.brightnessB);
        EXPECT_EQ(slidersOf(h).rows()[0].slider->floatValue(), step.shownA);
        EXPECT_EQ(slidersOf(h).rows()[1].slider->floatValue(), step.shownB);
    }
    EXPECT_EQ(h.slider->floatValue(), 0.5f);
}

TEST(DisplaySlidersTest, OwnMovesLeaveTheMainLevelTheOverlayAndTheWatcherAlone)
{
    ControllerHarness& h = startWithTwo(ControllerHarness::create({display(monitorA), display(monitorB)}));
    const float overlayBefore = h.controller->windowOpacity();
    // A is the first display, the one the watcher reads: its own move is no outside change.
    moveOwn(slidersOf(h).rows()[0], 0.4f);
    h.poll();
    h.poll();
    EXPECT_EQ(h.slider->floatValue(), 2.0f);
    EXPECT_EQ(h.storedLevel(), 2.0f);
    EXPECT_EQ(h.panel(monitorB), 1.0f);
    EXPECT_EQ(h.controller->windowOpacity(), overlayBefore);
    EXPECT_EQ(h.darkening->opacity(), overlayBefore);
    // A change made elsewhere afterwards is still followed.
    h.displays->setPanel(monitorA, 0.5f);
    h.poll();
    EXPECT_EQ(h.slider->floatValue(), 1.5f);
    EXPECT_EQ(slidersOf(h).rows()[1].slider->floatValue(), 1.5f);
}

// After each step the two monitors' screens (DP-3 and DP-4) are darkened apart by these
// opacities (-1: not apart, the desktop's), and the darkening is on screen or not.
struct DarkStep {
    const char* what;
    int which;
    float level;
    float screenA;
    float screenB;
    bool shown;
};

TEST(DisplaySlidersTest, BelowOneAMonitorsOwnSliderDarkensOnlyItsScreen)
{
    ControllerHarness& h = startWithTwo(ControllerHarness::create({display(monitorA), display(monitorB)}));
    const DarkStep steps[] = {
        {"B to 0.5", 1, 0.5f, -1.0f, 0.9f * (1.0f - 0.5f), true},
        {"B to 0.005, the dark range: as it was", 1, 0.005f, -1.0f, 0.9f * (1.0f - 0.5f), true},
        {"A to 0.2", 0, 0.2f, 0.9f * (1.0f - 0.2f), 0.9f * (1.0f - 0.5f), true},
        {"B to 1.5", 1, 1.5f, 0.9f * (1.0f - 0.2f), 0.0f, true},
        {"A to 1.2: nothing darkened, the darkening off", 0, 1.2f, 0.0f, 0.0f, false},
        {"B to 0.3", 1, 0.3f, 0.0f, 0.9f * (1.0f - 0.3f), true},
        {"the main slider to 1.25: every screen the desktop's", -1, 1.25f, -1.0f, -1.0f, false},
        {"A to 0.6", 0, 0.6f, 0.9f * (1.0f - 0.6f), -1.0f, true},
        {"the main slider to 0.7", -1, 0.7f, -1.0f, -1.0f, true},
    };
    for (const DarkStep& step : steps) {
        SCOPED_TRACE(step.what);
        apply(h, step.which, step.level);
        EXPECT_EQ(h.darkening->screenOpacities.value(QStringLiteral("DP-3"), -1.0f), step.screenA);
        EXPECT_EQ(h.darkening->screenOpacities.value(QStringLiteral("DP-4"), -1.0f), step.screenB);
        EXPECT_EQ(h.darkening->screenOpacities.size(), (step.screenA >= 0.0f) + (step.screenB >= 0.0f));
        EXPECT_EQ(h.darkening->isShown(), step.shown);
    }
    // The desktop's opacity is the main slider's alone.
    EXPECT_EQ(h.darkening->opacity(), 0.9f * (1.0f - 0.7f));
}

// X drivers name outputs their own way: the screen that shows a monitor's EDID is its screen,
// whatever its connector is called.
TEST(DisplaySlidersTest, AMonitorsScreenIsTheOneThatShowsItsEdid)
{
    ControllerHarness& h = ControllerHarness::create({display(monitorA), display(monitorB)});
    const std::vector<std::uint8_t> edidOfA(128, 0xA1);
    Description a = monitor("A1", "card0-DP-3");
    a.edid = edidOfA;
    h.displays->setDescription(monitorA, a);
    h.displays->setDescription(monitorB, monitor("B2", "card0-DP-4"));
    h.screens->edidScreens[edidOfA] = QStringLiteral("DisplayPort-2");
    h.start();
    moveOwn(slidersOf(h).rows()[0], 0.5f);
    moveOwn(slidersOf(h).rows()[1], 0.2f);
    EXPECT_EQ(h.darkening->screenOpacities.value(QStringLiteral("DisplayPort-2"), -1.0f), 0.9f * (1.0f - 0.5f));
    EXPECT_EQ(h.darkening->screenOpacities.value(QStringLiteral("DP-4"), -1.0f), 0.9f * (1.0f - 0.2f));
    EXPECT_EQ(h.darkening->screenOpacities.size(), 2);
}

TEST(DisplaySlidersTest, WhereScreensCannotBeDarkenedApartAnOwnSliderDarkensNothing)
{
    ControllerHarness& h = ControllerHarness::create({display(monitorA), display(monitorB)});
    h.darkening->screensApart = false;
    startWithTwo(h);
    moveOwn(slidersOf(h).rows()[1], 0.3f);
    EXPECT_EQ(h.panel(monitorB), 0.0625f);
    EXPECT_TRUE(h.darkening->screenOpacities.isEmpty());
    EXPECT_FALSE(h.darkening->isShown());
    EXPECT_EQ(h.darkening->opacity(), 0.0f);
}

TEST(DisplaySlidersTest, ThePartShowsOnlyWhereMoreThanOneDisplayAnswersAndFollowsTheDisplays)
{
    ControllerHarness& h = ControllerHarness::create({display(panelId)});
    h.displays->setDescription(monitorA, monitor("A1", "card0-DP-3", "DELL P2419H"));
    h.displays->setDescription(monitorB, monitor("B2", "card0-DP-4"));
    h.start();
    const auto partShown = [&] { return h.controller->statusBarMenu->findChild<QWidget*>("displaysPart") != nullptr; };
    EXPECT_FALSE(partShown());
    EXPECT_EQ(slidersOf(h).rows().size(), 1u);
    EXPECT_FALSE(slidersOf(h).rows()[0].slider);

    // Monitors plugged in: the notice comes from another thread, the part follows on this one.
    std::thread([&] { h.displays->setDisplays({display(panelId), display(monitorA), display(monitorB, 0.5f)}); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return slidersOf(h).rows().size() == 3; }));
    ASSERT_TRUE(partShown());
    const auto& rows = slidersOf(h).rows();
    // Models differ: no connector in the names. The panel, described by nothing, is built in.
    EXPECT_EQ(rows[0].name, QStringLiteral("Built-in display"));
    EXPECT_EQ(rows[1].name, QStringLiteral("DELL P2419H"));
    EXPECT_EQ(rows[2].name, QStringLiteral("FAKE U2720Q"));
    // Each shows what its display holds: A the main level's 1.0, B its own 0.5.
    EXPECT_EQ(rows[1].slider->floatValue(), 2.0f);
    EXPECT_EQ(rows[2].slider->floatValue(), 1.5f);
    const auto labels = h.controller->statusBarMenu->findChild<QWidget*>("displaysPart")->findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels[0]->text(), QStringLiteral("Displays"));

    // A detection that finds the same displays leaves the part as it is, under the user's hand.
    const QPointer<KeyRespondingSlider> shown = rows[1].slider;
    h.displays->setDisplays({display(panelId), display(monitorA), display(monitorB, 0.5f)});
    QTest::qWait(50);
    EXPECT_TRUE(shown);
    EXPECT_EQ(slidersOf(h).rows()[1].slider, shown);

    h.displays->setDisplays({display(panelId)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return slidersOf(h).rows().size() == 1; }));
    EXPECT_FALSE(partShown());
}

TEST(DisplaySlidersTest, AMonitorsOwnLevelIsKeptByItsIdentityAcrossABusSwapAndTheNextRun)
{
    ControllerHarness& h = startWithTwo(ControllerHarness::create({display(monitorA), display(monitorB)}));
    const QString nameA = QStringLiteral("FAKE U2720Q (card0-DP-3)");
    moveOwn(*rowNamed(h, nameA), 1.5f);
    ASSERT_EQ(h.panel(monitorA), 0.5f);

    // Both unplugged and plugged into each other's ports, at their factory 1.0: A's level goes
    // to A wherever it is; B, which had none of its own, keeps what it holds.
    h.displays->setDescription(monitorB, monitor("A1", "card0-DP-3"));
    h.displays->setDescription(monitorA, monitor("B2", "card0-DP-4"));
    h.displays->setDisplays({display(monitorA), display(monitorB)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.panel(monitorB) == 0.5f; }));
    EXPECT_EQ(h.panel(monitorA), 1.0f);
    EXPECT_EQ(rowNamed(h, nameA)->id, monitorB);
    EXPECT_EQ(rowNamed(h, nameA)->slider->floatValue(), 1.5f);

    // The next run finds them swapped back: A gets its 1.5 again.
    ControllerHarness& next = h.restart();
    startWithTwo(next);
    EXPECT_EQ(next.panel(monitorA), 0.5f);
    EXPECT_EQ(rowNamed(next, nameA)->slider->floatValue(), 1.5f);
    EXPECT_EQ(next.panel(monitorB), 1.0f);

    // The main slider moves every display again: nothing of A's own is kept for later.
    next.drag(1.8f);
    ControllerHarness& third = next.restart();
    startWithTwo(third);
    EXPECT_EQ(rowNamed(third, nameA)->slider->floatValue(), 1.8f);
    EXPECT_EQ(third.panel(monitorA), -1.0f + 1.8f);
}

TEST(DisplaySlidersTest, MonitorsFoundAfterTheStartGetTheirOwnLevelsBackUnfollowedByTheWatcher)
{
    ControllerHarness& h = startWithTwo(ControllerHarness::create({display(monitorA), display(monitorB)}));
    moveOwn(slidersOf(h).rows()[1], 1.5f);
    // The next run with monitors only, found a moment after the start, both at 0.3.
    ControllerHarness& next = h.restart();
    next.displays->setDisplays({});
    next.start();
    next.displays->setDescription(monitorA, monitor("A1", "card0-DP-3"));
    next.displays->setDescription(monitorB, monitor("B2", "card0-DP-4"));
    std::thread([&] { next.displays->setDisplays({display(monitorA, 0.3f), display(monitorB, 0.3f)}); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return slidersOf(next).rows().size() == 2; }));
    next.poll();
    next.poll();
    EXPECT_EQ(next.panel(monitorB), 0.5f);
    EXPECT_EQ(next.panel(monitorA), 0.3f);
    EXPECT_EQ(next.slider->floatValue(), 2.0f);
    EXPECT_EQ(slidersOf(next).rows()[1].slider->floatValue(), 1.5f);
}

TEST(DisplaySlidersTest, TheSettingsWindowChoosesEachMonitorsRangeKeptByItsIdentity)
{
    ControllerHarness& h = ControllerHarness::create({display(panelId), display(monitorA), display(monitorB)});
    h.displays->setDescription(monitorA, monitor("A1", "card0-DP-3"));
    h.displays->setDescription(monitorB, monitor("B2", "card0-DP-4"));
    h.start();
    auto* box = h.controller->settingsWindow->findChild<QWidget*>("displayRanges");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isHidden());
    // The panel has no range to choose; each monitor's starts at 0 to its maximum.
    const auto& rows = slidersOf(h).rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].lowest);
    ASSERT_TRUE(rows[1].lowest && rows[1].highest && rows[2].lowest);
    EXPECT_EQ(rows[1].lowest->value(), 0);
    EXPECT_EQ(rows[1].highest->value(), 100);
    EXPECT_FALSE(h.displays->range(monitorA));

    rows[1].lowest->setValue(20);
    rows[1].highest->setValue(70);
    EXPECT_EQ(h.displays->range(monitorA), FakeDisplayServices::Range(20, 70));
    EXPECT_FALSE(h.displays->range(monitorB));
    // The lowest never passes the highest.
    rows[1].lowest->setValue(90);
    EXPECT_EQ(rows[1].lowest->value(), 70);

    // Next run, A on B's port: its range goes with it.
    ControllerHarness& next = h.restart();
    next.displays->setDescription(monitorB, monitor("A1", "card0-DP-3"));
    next.displays->setDescription(monitorA, monitor("B2", "card0-DP-4"));
    next.start();
    EXPECT_EQ(next.displays->range(monitorB), FakeDisplayServices::Range(70, 70));
    EXPECT_FALSE(next.displays->range(monitorA));
    const DisplaySliders::Row* a = rowNamed(next, QStringLiteral("FAKE U2720Q (card0-DP-3)"));
    ASSERT_TRUE(a && a->lowest && a->highest);
    EXPECT_EQ(a->lowest->value(), 70);
    EXPECT_EQ(a->highest->value(), 70);
}

TEST(DisplaySlidersTest, NoRangesWithoutMonitors)
{
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f));
    h.start();
    auto* box = h.controller->settingsWindow->findChild<QWidget*>("displayRanges");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isHidden());
}

TEST(DisplaySlidersTest, AKeyIsOnePlainPreferencesNameAndAConnectorNamesItsScreen)
{
    EXPECT_EQ(connectorScreenName("card0-DP-3"), QStringLiteral("DP-3"));
    EXPECT_EQ(connectorScreenName("card1-HDMI-A-1"), QStringLiteral("HDMI-A-1"));
    EXPECT_EQ(connectorScreenName(""), QString());
    EXPECT_EQ(connectorScreenName("DP-3"), QString());
    EXPECT_EQ(DisplaySliders::keyFor("DEL-4123-sA1"), QStringLiteral("DEL_2D4123_2DsA1"));
    EXPECT_EQ(DisplaySliders::keyFor("a_b c"), QStringLiteral("a_5Fb_20c"));
    EXPECT_NE(DisplaySliders::keyFor("DEL-4123-s_2D"), DisplaySliders::keyFor("DEL-4123-s-"));
}

} // namespace
