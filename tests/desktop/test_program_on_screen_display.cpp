// The level display of the whole program on the test desktop (openbox, picom, trayer, a session
// bus): it comes up when the level changes with the menu closed, shows that level, takes neither
// the focus nor a click, lies above a full-screen window and goes by itself; where Plasma's own
// display service is on the bus, that one is asked instead. No backlight is needed, so the test
// runs without umockdev, where terminals can start.
#include "DesktopSupport.h"
#include "ProgramDriver.h"

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

using namespace DesktopSupport;
using namespace ProgramDriver;

namespace {

const QString displayTitle = QStringLiteral("Solvane level");

std::optional<QRect> levelDisplay()
{
    return windowTitledGeometry(displayTitle);
}

bool solvanectl(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(SOLVANECTL), arguments);
    return waitFor([&] { return process.state() == QProcess::NotRunning; }) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// The share of the display's bar that is filled, read from the screen: along a row through the
// bar, from its left end (beside the sun) to where the window's background begins again, the
// pixels of the fill's colour over all. Nothing when the row shows no bar.
std::optional<double> barFill(const QRect& display)
{
    const QImage shot = grabRoot(display);
    if (shot.isNull())
        return std::nullopt;
    const int row = shot.height() / 2 + 2;
    const QRgb background = shot.pixel(3, row);
    const int barLeft = 64;
    const QRgb fill = shot.pixel(barLeft, row);
    if (fill == background)
        return std::nullopt;
    int filled = 0;
    int total = 0;
    for (int x = barLeft; x < shot.width() && shot.pixel(x, row) != background; ++x) {
        ++total;
        filled += shot.pixel(x, row) == fill;
    }
    return total > 50 ? std::optional<double>(static_cast<double>(filled) / total) : std::nullopt;
}

// Waits until the display is up and its bar shows `percent`, within a few pixels.
::testing::AssertionResult showsPercent(int percent)
{
    std::optional<QRect> display;
    std::optional<double> fill;
    const bool shown = waitFor([&] {
        display = levelDisplay();
        fill = display ? barFill(*display) : std::nullopt;
        return fill && std::abs(*fill - percent / 100.0) < 0.03;
    });
    if (shown)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "display " << (display ? "up" : "not up") << ", bar filled "
                                         << (fill ? *fill : -1.0) << ", expected " << percent << " %";
}

// A terminal of the test's own, titled `title`, at `geometry` (xterm's -geometry).
class Terminal {
public:
    Terminal(const QString& title, const QStringList& options)
    {
        m_process.start(QStringLiteral("xterm"), QStringList { QStringLiteral("-T"), title } + options);
        m_title = title;
    }
    ~Terminal()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    std::optional<QString> window() const { return windowTitled(m_title); }

private:
    QProcess m_process;
    QString m_title;
};

QString inputFocus()
{
    return runXdotool({ QStringLiteral("getwindowfocus") }).output.trimmed();
}

// Plasma's display service as plasmashell offers it, on the test's session bus.
class FakePlasmaOsd final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.osdService")

public:
    bool publish()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.registerObject(QStringLiteral("/org/kde/osdService"), this, QDBusConnection::ExportScriptableSlots)
            && bus.registerService(QStringLiteral("org.kde.plasmashell"));
    }
    void withdraw()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.kde.plasmashell"));
        bus.unregisterObject(QStringLiteral("/org/kde/osdService"));
    }

    std::vector<int> percents;

public slots:
    Q_SCRIPTABLE void brightnessChanged(int percent) { percents.push_back(percent); }
};

class OnScreenDisplay : public testing::Test {
protected:
    void start(const QByteArray& store = "[General]\nlastBrightness=1.5\n")
    {
        ASSERT_TRUE(writeStore(store));
        ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY)));
        ASSERT_TRUE(waitFor([] { return trayIcon().has_value(); })) << "the tray icon did not appear";
    }
    void TearDown() override
    {
        if (HasFailure())
            saveArtifact(grabRoot(), QStringLiteral("failed-on-screen-display-")
                                         + QString::fromLatin1(testing::UnitTest::GetInstance()->current_test_info()->name()));
        program.stop();
    }

    Program program;
};

TEST_F(OnScreenDisplay, solvanectlSetShowsTheLevelFollowsItAndGoesByItself)
{
    start();
    processEventsFor(negativeWait);
    EXPECT_FALSE(levelDisplay()) << "shown at the start";

    ASSERT_TRUE(solvanectl({ QStringLiteral("set"), QStringLiteral("0.9") }));
    EXPECT_TRUE(showsPercent(45));
    if (const auto display = levelDisplay())
        saveArtifact(grabRoot(*display), QStringLiteral("on-screen-display-45"));
    ASSERT_TRUE(solvanectl({ QStringLiteral("set"), QStringLiteral("1.5") }));
    EXPECT_TRUE(showsPercent(75)) << "did not follow the level while up";

    EXPECT_TRUE(waitFor([] { return !levelDisplay(); })) << "still up";
}

TEST_F(OnScreenDisplay, aHotKeyPressShowsTheLevel)
{
    start("[General]\nlastBrightness=1.5\n[upShortcut]\nkeyCode=65362\nmodifierFlags=786432\n");
    ASSERT_TRUE(xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+Up") }));
    ASSERT_TRUE(waitFor([] { return storedLevel() == 1.6f; })) << "the hot key did not step: " << storedLevel();
    EXPECT_TRUE(showsPercent(80));
}

TEST_F(OnScreenDisplay, takesNoFocusAndLetsAClickThrough)
{
    start();
    // One terminal under the display's place, the bottom half of the screen; one above it.
    Terminal below(QStringLiteral("below"), { QStringLiteral("-geometry"), QStringLiteral("200x20+0+450") });
    Terminal above(QStringLiteral("above"), { QStringLiteral("-geometry"), QStringLiteral("80x10+0+0") });
    ASSERT_TRUE(waitFor([&] { return below.window() && above.window(); })) << "the terminals did not come up";
    const auto aboveGeometry = geometry(*above.window());
    ASSERT_TRUE(aboveGeometry);
    ASSERT_TRUE(waitFor([&] { return click(aboveGeometry->center()) && activeWindow() == *above.window(); }));
    const QString focus = inputFocus();
    ASSERT_FALSE(focus.isEmpty());

    ASSERT_TRUE(solvanectl({ QStringLiteral("set"), QStringLiteral("0.9") }));
    ASSERT_TRUE(showsPercent(45));
    processEventsFor(negativeWait);
    EXPECT_EQ(inputFocus(), focus) << "the display took the keyboard focus";
    EXPECT_EQ(activeWindow(), *above.window());

    // A click on the display reaches the terminal below it, which the window manager then
    // focuses. A level set every 300 ms keeps the display up meanwhile, on a loaded machine too.
    QTimer keepUp;
    QObject::connect(&keepUp, &QTimer::timeout, [] {
        QProcess::startDetached(QStringLiteral(SOLVANECTL), { QStringLiteral("set"), QStringLiteral("0.9") });
    });
    keepUp.start(300);
    std::optional<QRect> display;
    ASSERT_TRUE(waitFor([&] { return (display = levelDisplay()).has_value(); }));
    ASSERT_TRUE(click(display->center()));
    const bool clickedThrough = waitFor([&] { return activeWindow() == *below.window(); });
    EXPECT_TRUE(levelDisplay().has_value()) << "the display went while kept up";
    keepUp.stop();
    EXPECT_TRUE(clickedThrough) << "the click stayed on the display";
}

TEST_F(OnScreenDisplay, liesAboveAFullScreenWindow)
{
    start();
    // Shown once before: a window made later lies above the display's window until it is raised.
    ASSERT_TRUE(solvanectl({ QStringLiteral("set"), QStringLiteral("1.2") }));
    ASSERT_TRUE(showsPercent(60));
    ASSERT_TRUE(waitFor([] { return !levelDisplay(); }));
    Terminal fullScreen(QStringLiteral("full screen"), { QStringLiteral("-fullscreen"), QStringLiteral("-bg"),
                                                          QStringLiteral("white") });
    ASSERT_TRUE(waitFor([&] {
        const auto window = fullScreen.window();
        const auto g = window ? geometry(*window) : std::nullopt;
        return g && g->width() >= 1280 && g->height() >= 800;
    })) << "no full-screen terminal";
    processEventsFor(negativeWait);
    ASSERT_TRUE(solvanectl({ QStringLiteral("set"), QStringLiteral("0.9") }));
    EXPECT_TRUE(showsPercent(45)) << "not to be seen over the full-screen window";
    saveArtifact(grabRoot(), QStringLiteral("on-screen-display-over-full-screen"));
}

TEST_F(OnScreenDisplay, notShownWhileTheMenuIsOpen)
{
    start();
    std::optional<QRect> menu;
    ASSERT_NO_FATAL_FAILURE(openMenuFromTray(&menu));
    ASSERT_TRUE(solvanectl({ QStringLiteral("set"), QStringLiteral("1.2") }));
    ASSERT_TRUE(waitFor([] { return storedLevel() == 1.2f; }));
    processEventsFor(negativeWait);
    EXPECT_FALSE(levelDisplay()) << "shown over the open menu";
    ASSERT_NO_FATAL_FAILURE(closeMenu());
}

TEST_F(OnScreenDisplay, plasmasOwnDisplayIsAskedWhereItIsOnTheBus)
{
    FakePlasmaOsd plasma;
    ASSERT_TRUE(plasma.publish());
    start();
    ASSERT_TRUE(solvanectl({ QStringLiteral("set"), QStringLiteral("0.9") }));
    EXPECT_TRUE(waitFor([&] { return !plasma.percents.empty(); })) << "Plasma was not asked";
    EXPECT_EQ(plasma.percents, std::vector<int> { 45 });
    EXPECT_FALSE(levelDisplay()) << "its own display came up beside Plasma's";

    // Plasma gone: the program's own display again.
    plasma.withdraw();
    processEventsFor(negativeWait);
    ASSERT_TRUE(solvanectl({ QStringLiteral("set"), QStringLiteral("1.5") }));
    EXPECT_TRUE(showsPercent(75));
    EXPECT_EQ(plasma.percents.size(), 1u);
}

} // namespace

#include "test_program_on_screen_display.moc"
