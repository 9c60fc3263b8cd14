// The whole program on the test desktop: a real X server with a compositor and a tray, the fake
// backlight device of backlight.umockdev under the real /sys paths, and a white window to look
// at through the overlay. Run by with-desktop.sh under umockdev-run.
#include "DesktopSupport.h"
#include "ProgramDriver.h"

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

using namespace DesktopSupport;
using namespace ProgramDriver;

namespace {

const QRect whiteArea(60, 200, 320, 240);

// What a white pixel reads through the overlay at `level` (overlay range).
int expectedGrey(float level)
{
    return static_cast<int>(std::lround(255.0 * (1.0 - 0.9 * (1.0 - static_cast<double>(level)))));
}

int centreGrey()
{
    const auto pixel = rootPixel(whiteArea.center());
    return pixel ? qRed(*pixel) : -1;
}

// Waits until the middle of the white window reads what `level` gives through the overlay: the
// compositor draws it a frame or more after the program has stored the level, a loaded one later.
testing::AssertionResult centreReads(float level)
{
    if (waitFor([&] { return std::abs(centreGrey() - expectedGrey(level)) <= 3; }))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "level " << level << ": the middle reads " << centreGrey() << " instead of "
                                       << expectedGrey(level);
}

// Opens the menu from the tray icon and clicks the slider track at `fraction` of its width.
void setLevelWithSlider(double fraction, const QString& screenshot = QString())
{
    std::optional<QRect> menu;
    openMenuFromTray(&menu);
    if (!menu)
        return;
    processEventsFor(200ms);
    if (!screenshot.isEmpty())
        saveArtifact(grabRoot(), screenshot);
    ASSERT_TRUE(click(sliderPoint(*menu, fraction)));
    // The menu stays open under the user's hand, also when the click brings the overlay up.
    processEventsFor(negativeWait);
    EXPECT_TRUE(openMenu().has_value()) << "the menu closed under the click";
    closeMenu();
}

// A first run (empty store, the panel at half) over the white window, once its tray icon is up.
// The menu opens at the tray icon: just below the panel of the test desktop (a top panel of 24
// pixels) and across the icon's column.
testing::AssertionResult atTheIcon(const QRect& menu)
{
    const auto icon = trayIcon();
    if (!icon)
        return testing::AssertionFailure() << "no tray icon";
    if (menu.top() > icon->bottom() && menu.top() <= icon->bottom() + 3 && menu.left() <= icon->center().x()
        && menu.right() >= icon->center().x())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the menu opened at " << menu.x() << "," << menu.y() << " "
                                       << menu.width() << "x" << menu.height() << ", the icon is at " << icon->x()
                                       << "," << icon->y();
}

void startFirstRun(Program& program, std::unique_ptr<ProbeWindow>* white)
{
    *white = openWhiteWindow(whiteArea);
    ASSERT_TRUE(*white);
    QFile::remove(storePath());
    ASSERT_TRUE(writeDevice(128));
    ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
    ASSERT_TRUE(waitFor([] { return storedLevel() == 2.0f; }));
    ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); }));
}

TEST(Program, trayMenuSliderDimsStoresAndRestores)
{
    auto white = openWhiteWindow(whiteArea);
    ASSERT_TRUE(white);
    ASSERT_EQ(deviceRaw(), 128) << "the fake backlight is not there: run under umockdev-run";

    Program program;
    ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
    // First run, empty store: level 2.0, the panel at full.
    ASSERT_TRUE(waitFor([] { return deviceRaw() == maxBrightness && storedLevel() == 2.0f; }))
        << "raw " << deviceRaw() << " stored " << storedLevel();
    ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); })) << "the tray icon did not appear";
    EXPECT_EQ(centreGrey(), 255);
    // At full brightness the overlay is off screen, and opening the menu leaves it so.
    std::optional<QRect> menu;
    openMenuFromTray(&menu);
    ASSERT_TRUE(menu);
    EXPECT_TRUE(atTheIcon(*menu));
    closeMenu();
    EXPECT_TRUE(waitFor([] { return !overlayMapped(); })) << "the overlay stayed mapped after the menu closed";

    setLevelWithSlider(0.25, QStringLiteral("program-menu-open"));
    ASSERT_TRUE(waitFor([] { return storedLevel() > 0.01f && storedLevel() <= 1.0f; })) << storedLevel();
    const float level = storedLevel();
    EXPECT_NEAR(level, 0.5f, 0.1f);
    // The program stores the level before it writes the panel.
    EXPECT_TRUE(waitFor([] { return deviceRaw() == 16; })) << "the overlay range holds the panel at 1/16: raw "
                                                            << deviceRaw();
    const ChannelRange dimmed = waitForGrey(whiteArea.adjusted(20, 20, -20, -20), expectedGrey(level), 3);
    EXPECT_LE(dimmed.max - dimmed.min, 6);
    EXPECT_TRUE(centreReads(level));
    saveArtifact(grabRoot(), QStringLiteral("program-dimmed"));
    // The overlay now lies over the whole screen, the panel too: the menu still opens at the icon.
    openMenuFromTray(&menu);
    ASSERT_TRUE(menu);
    EXPECT_TRUE(atTheIcon(*menu));
    closeMenu();

    // Restart: the stored level comes back.
    program.stop();
    ASSERT_TRUE(writeDevice(200));
    ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
    EXPECT_TRUE(waitFor([] { return deviceRaw() == 16; })) << deviceRaw();
    EXPECT_NEAR(waitForGrey(whiteArea.adjusted(20, 20, -20, -20), expectedGrey(level), 3).min, expectedGrey(level), 3);
    EXPECT_EQ(storedLevel(), level);
}

// A drag from full brightness into the overlay range with the button held: the overlay comes up
// under the open menu, which stays open until the user is done with it.
TEST(Program, dragIntoTheOverlayRangeKeepsTheMenuOpen)
{
    std::unique_ptr<ProbeWindow> white;
    Program program;
    startFirstRun(program, &white);
    if (testing::Test::HasFatalFailure())
        return;
    std::optional<QRect> menu;
    openMenuFromTray(&menu);
    ASSERT_TRUE(menu);
    processEventsFor(200ms);

    const int right = sliderPoint(*menu, 1.0).x();
    const int y = sliderPoint(*menu, 1.0).y();
    const int target = sliderPoint(*menu, 0.25).x();
    QStringList drag { QStringLiteral("mousemove"), QString::number(right), QString::number(y),
                       QStringLiteral("mousedown"), QStringLiteral("1") };
    for (int x = right - 2; x >= target; x -= 2)
        drag << QStringLiteral("mousemove") << QString::number(x) << QString::number(y) << QStringLiteral("sleep")
             << QStringLiteral("0.01");
    ASSERT_EQ(runXdotool(drag).exitCode, 0);

    EXPECT_TRUE(waitFor([] { return overlayMapped(); })) << "the overlay did not come up during the drag";
    // The drag ends a quarter along the track, near 0.5. A loaded program serves the moves a
    // while after xdotool has sent them (seen: 0.522 stored, then 0.504), and the store commits
    // at most every 100 ms: the end of the drag is the level near 0.5 that then holds for a
    // second.
    float level = NAN;
    EXPECT_TRUE(waitFor([&] {
        const float near = storedLevel();
        if (!(std::fabs(near - 0.5f) < 0.03f))
            return false;
        processEventsFor(1s);
        level = storedLevel();
        return level == near;
    })) << storedLevel();
    // The picture follows the stored level a frame or more later.
    EXPECT_TRUE(centreReads(level));
    processEventsFor(negativeWait);
    EXPECT_TRUE(openMenu().has_value()) << "the menu closed when the overlay came up";
    saveArtifact(grabRoot(), QStringLiteral("program-drag-menu-over-dimmed-screen"));

    ASSERT_EQ(runXdotool({ QStringLiteral("mouseup"), QStringLiteral("1") }).exitCode, 0);
    processEventsFor(negativeWait);
    EXPECT_TRUE(openMenu().has_value()) << "the menu closed on release";
    EXPECT_EQ(storedLevel(), level) << "the release moved the level";
    closeMenu();
    EXPECT_TRUE(overlayMapped()) << "closing the menu took the overlay down";
    EXPECT_EQ(deviceRaw(), 16);
}

TEST(Program, followsOutsideChangesAndIgnoresItsOwn)
{
    std::unique_ptr<ProbeWindow> white;
    Program program;
    startFirstRun(program, &white);
    if (testing::Test::HasFatalFailure())
        return;
    processEventsFor(2000ms); // let the watcher back off to its longest interval

    // The brightness keys change the panel behind the program's back.
    ASSERT_TRUE(writeDevice(64));
    const auto changed = std::chrono::steady_clock::now();
    const float adopted = 1.0f + 64.0f / 255.0f;
    ASSERT_TRUE(waitFor([&] { return storedLevel() == adopted; })) << storedLevel();
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
    std::printf("outside change adopted after %lld ms\n", static_cast<long long>(latency.count()));
    EXPECT_EQ(deviceRaw(), 64);

    // Into the overlay range and within it: the program's own panel change is not adopted.
    setLevelWithSlider(0.25);
    ASSERT_TRUE(waitFor([] { return storedLevel() <= 1.0f; }));
    setLevelWithSlider(0.15);
    ASSERT_TRUE(waitFor([] { return storedLevel() < 0.45f; }));
    const float chosen = storedLevel();
    processEventsFor(1500ms);
    EXPECT_EQ(storedLevel(), chosen);
    EXPECT_EQ(deviceRaw(), 16);
    EXPECT_TRUE(centreReads(chosen));
}

// The level display comes up for a change the user did not make in the program, never for the
// program's own writes: the first level of a start (the panel moved from where it was, which the
// watcher sees as a change) among them.
TEST(Program, theLevelDisplayStaysDownAtTheStartAndShowsAnOutsideChange)
{
    const QString displayTitle = QStringLiteral("Solvane level");
    struct Case {
        const char* name;
        std::optional<float> stored; // none: a first run
        float applied;
    };
    const Case cases[] = {
        { "first run", std::nullopt, 2.0f },
        { "backlight range", 1.5f, 1.5f },
        { "overlay range", 0.5f, 0.5f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            ASSERT_TRUE(writeStoredLevel(*c.stored));
        else
            QFile::remove(storePath());
        ASSERT_TRUE(writeDevice(128));
        Program program;
        ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
        ASSERT_TRUE(waitFor([&] { return storedLevel() == c.applied && trayIcon().has_value(); }));
        // Past the watcher's first polls, which read the panel the first level has written.
        processEventsFor(1000ms);
        EXPECT_FALSE(windowTitledGeometry(displayTitle)) << "shown at the start";
        EXPECT_EQ(storedLevel(), c.applied) << "the program's own first write came back as a change";

        // A first level in the overlay range leaves the watcher to skip the next change it sees,
        // which may be this one.
        if (c.applied > 1.0f) {
            ASSERT_TRUE(writeDevice(64));
            EXPECT_TRUE(waitFor([&] { return windowTitledGeometry(displayTitle).has_value(); }))
                << "not shown for an outside change";
        }
        program.stop();
    }
}

} // namespace
