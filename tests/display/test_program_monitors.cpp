// The whole program with two external monitors of one model, told apart by serial (A1 on
// card0-DP-3, B2 on card0-DP-4, both at 30 of 100): the real Solvane and libddcutil, the monitors
// served by fake_monitor_host, which runs this test. Each monitor's own slider in the real menu,
// clicked with xdotool, sets that monitor only and keeps it across a restart; the main slider
// sets both again. The records
// named by FAKE_MONITOR_RECORD and FAKE_MONITOR_RECORD_2 say what each monitor was told. Behind
// the two outputs of Xorg's dummy driver instead (FAKE_MONITOR_CONNECTORS), each monitor's own
// slider in the overlay range darkens its screen alone, as white windows on both read under picom.
#include "DesktopSupport.h"
#include "DesktopTest.h"
#include "ProgramDriver.h"

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

using namespace DesktopSupport;
using namespace ProgramDriver;
using namespace std::chrono_literals;

namespace {

// The preferences' names of the two monitors' own levels: their EDID identity, escaped.
const QString levelOfA = QStringLiteral("displayLevel/DEL_2D4123_2DsA1");
const QString levelOfB = QStringLiteral("displayLevel/DEL_2D4123_2DsB2");

std::vector<int> told(const char* variable)
{
    std::vector<int> values;
    QFile file(qEnvironmentVariable(variable));
    if (!file.open(QIODevice::ReadOnly))
        return values;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            values.push_back(line.toInt());
    return values;
}
std::vector<int> toldA() { return told("FAKE_MONITOR_RECORD"); }
std::vector<int> toldB() { return told("FAKE_MONITOR_RECORD_2"); }

// The VCP value of a level on a monitor of maximum 100, as the program maps it.
int vcpFor(float level)
{
    const float panel = static_cast<double>(level) <= 0.01 ? 0.0f : (level <= 1.0f ? 0.0625f : -1.0f + level);
    return static_cast<int>(std::lround(static_cast<double>(panel) * 100.0));
}

float storedFloat(const QString& key)
{
    bool ok = false;
    const float value = storedValue(key).toFloat(&ok);
    return ok ? value : std::nanf("");
}

// Opens the menu, clicks at `at(menu)` and closes it; a screenshot first where named.
template <typename At> void clickInMenu(At at, const QString& screenshot = {})
{
    std::optional<QRect> menu;
    openMenuFromTray(&menu);
    ASSERT_TRUE(menu);
    processEventsFor(300ms);
    if (!screenshot.isEmpty())
        saveArtifact(grabRoot(), screenshot);
    ASSERT_TRUE(click(at(*menu)));
    processEventsFor(300ms);
    closeMenu();
}

TEST(ProgramMonitors, EachMonitorsOwnSliderSetsOnlyItAndTheMainSliderSetsBoth)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("FAKE_MONITOR_RECORD_2")) << "run by fake_monitor_host with two records";
    for (const char* record : {"FAKE_MONITOR_RECORD", "FAKE_MONITOR_RECORD_2"}) {
        QFile stale(qEnvironmentVariable(record));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
    Program program;
    ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
    // Once the monitors are found the program follows the first one's 30 of 100: level 1.3.
    ASSERT_TRUE(waitFor([] { return storedLevel() == 1.3f; }, 60s)) << "stored level " << storedLevel();
    ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); }, 30s)) << "no tray icon";

    // B's own slider, at three quarters: B gets that level, A nothing.
    clickInMenu([](const QRect& menu) { return displaySliderPoint(menu, 1, 0.75); }, "monitors-menu");
    ASSERT_TRUE(waitFor([] { return !std::isnan(storedFloat(levelOfB)); }, 10s)) << "B's level was not kept";
    const float levelB = storedFloat(levelOfB);
    EXPECT_GT(levelB, 1.35f);
    EXPECT_LT(levelB, 1.65f);
    EXPECT_TRUE(waitFor([&] { return !toldB().empty() && toldB().back() == vcpFor(levelB); }, 10s))
        << "B told " << (toldB().empty() ? -1 : toldB().back()) << " for level " << levelB;
    EXPECT_TRUE(toldA().empty()) << "A told " << toldA().back();
    EXPECT_EQ(storedLevel(), 1.3f);

    // The next run finds the monitors after its start: B keeps its own level, and the watcher
    // does not take A's reading for a level that moves them both.
    program.stop();
    ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
    ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); }, 30s)) << "no tray icon after the restart";
    // Found once the menu has its Displays part: the main slider's row, the title and two
    // monitors' rows are more than a menu without it holds.
    ASSERT_TRUE(waitFor([] {
        std::optional<QRect> shown;
        openMenuFromTray(&shown);
        const bool found = shown && shown->height() > sliderRowHeight + 22 + 2 * (20 + sliderRowHeight);
        closeMenu();
        return found;
    }, 60s)) << "the monitors were not found after the restart";
    // The watcher's polls after the detection, a second apart at the most.
    processEventsFor(2500ms);
    EXPECT_EQ(storedFloat(levelOfB), levelB);
    EXPECT_EQ(toldB().back(), vcpFor(levelB));
    EXPECT_TRUE(toldA().empty()) << "A told " << toldA().back();
    EXPECT_EQ(storedLevel(), 1.3f);

    // A's own slider, at a quarter, the overlay range: A gets the backlight's low step, B stays.
    const std::size_t writesToB = toldB().size();
    clickInMenu([](const QRect& menu) { return displaySliderPoint(menu, 0, 0.25); });
    ASSERT_TRUE(waitFor([] { return !std::isnan(storedFloat(levelOfA)); }, 10s)) << "A's level was not kept";
    const float levelA = storedFloat(levelOfA);
    EXPECT_GT(levelA, 0.35f);
    EXPECT_LT(levelA, 0.65f);
    EXPECT_TRUE(waitFor([] { return !toldA().empty() && toldA().back() == 6; }, 10s))
        << "A told " << (toldA().empty() ? -1 : toldA().back());
    processEventsFor(1s);
    EXPECT_EQ(toldB().size(), writesToB);
    EXPECT_EQ(storedLevel(), 1.3f);

    // The main slider near its end: both monitors get its level, and neither keeps one of its own.
    clickInMenu([](const QRect& menu) { return sliderPoint(menu, 0.9); }, "monitors-menu-own-levels");
    ASSERT_TRUE(waitFor([] { return storedLevel() > 1.7f; }, 10s)) << "stored level " << storedLevel();
    const int both = vcpFor(storedLevel());
    EXPECT_TRUE(waitFor([&] { return !toldA().empty() && toldA().back() == both && toldB().back() == both; }, 10s))
        << "A told " << toldA().back() << ", B told " << toldB().back() << " for " << both;
    EXPECT_FALSE(storedValue(levelOfA).isValid());
    EXPECT_FALSE(storedValue(levelOfB).isValid());

    // The sliders follow, and the settings window offers each monitor's range.
    std::optional<QRect> menu;
    openMenuFromTray(&menu);
    ASSERT_TRUE(menu);
    processEventsFor(300ms);
    saveArtifact(grabRoot(), QStringLiteral("monitors-menu-after-main"));
    ASSERT_TRUE(click({menu->center().x(), menu->bottom() - commandFromBottom(MenuCommand::settings)}));
    EXPECT_TRUE(waitFor([] { return windowTitled(QStringLiteral("Solvane Settings")).has_value(); }));
    processEventsFor(500ms);
    saveArtifact(grabRoot(), QStringLiteral("monitors-settings"));
}

// White through the overlay at `level`, as the program darkens below 1.0.
int greyAt(float level)
{
    return 255 - static_cast<int>(std::lround(255.0 * 0.9 * (1.0 - static_cast<double>(level))));
}

TEST(ProgramMonitorScreens, EachMonitorsOwnSliderDarkensOnlyItsScreen)
{
    ASSERT_EQ(qEnvironmentVariable("FAKE_MONITOR_CONNECTORS"), QStringLiteral("DUMMY0,DUMMY1"))
        << "run by fake_monitor_host behind the dummy driver's outputs (with-desktop.sh --xorg-dummy)";
    ASSERT_TRUE(showTwoDummyScreens()) << "the dummy driver's second output did not come up";
    const QRect onA(300, 300, 300, 200);
    const QRect onB(1400, 300, 300, 200);
    const std::unique_ptr<ProbeWindow> whiteA = openWhiteWindow(onA);
    const std::unique_ptr<ProbeWindow> whiteB = openWhiteWindow(onB);
    ASSERT_TRUE(whiteA && whiteB);
    const auto reads = [&](int a, int b) {
        testing::AssertionResult readA = DesktopTest::areaReads(onA.adjusted(20, 20, -20, -20), a, 3);
        testing::AssertionResult readB = DesktopTest::areaReads(onB.adjusted(20, 20, -20, -20), b, 3);
        return !readA ? readA << " (A's screen)" : (!readB ? readB << " (B's screen)" : readA);
    };

    Program program;
    ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
    ASSERT_TRUE(waitFor([] { return storedLevel() == 1.3f; }, 60s)) << "stored level " << storedLevel();
    ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); }, 30s)) << "no tray icon";
    EXPECT_TRUE(reads(255, 255)) << "above 1.0 nothing darkens";

    // A's own slider at a quarter: A's screen darkens, B's stays clear.
    clickInMenu([](const QRect& menu) { return displaySliderPoint(menu, 0, 0.25); });
    ASSERT_TRUE(waitFor([] { return !std::isnan(storedFloat(levelOfA)); }, 10s)) << "A's level was not kept";
    const float levelA = storedFloat(levelOfA);
    ASSERT_LT(levelA, 1.0f);
    EXPECT_TRUE(reads(greyAt(levelA), 255)) << "A at " << levelA;
    saveArtifact(grabRoot(QRect(0, 0, 2304, 800)), QStringLiteral("monitor-screens-a-apart"));

    // B's at two fifths: each screen its own darkness.
    clickInMenu([](const QRect& menu) { return displaySliderPoint(menu, 1, 0.4); });
    ASSERT_TRUE(waitFor([] { return !std::isnan(storedFloat(levelOfB)); }, 10s)) << "B's level was not kept";
    const float levelB = storedFloat(levelOfB);
    ASSERT_LT(levelB, 1.0f);
    EXPECT_TRUE(reads(greyAt(levelA), greyAt(levelB))) << "A at " << levelA << ", B at " << levelB;
    saveArtifact(grabRoot(QRect(0, 0, 2304, 800)), QStringLiteral("monitor-screens-both-apart"));

    // The main slider at a third: both screens show its darkness again.
    clickInMenu([](const QRect& menu) { return sliderPoint(menu, 0.33); });
    ASSERT_TRUE(waitFor([] { return storedLevel() < 1.0f; }, 10s)) << "stored level " << storedLevel();
    EXPECT_TRUE(reads(greyAt(storedLevel()), greyAt(storedLevel()))) << "main level " << storedLevel();
}

} // namespace
