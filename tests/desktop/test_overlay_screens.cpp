// The translucent window darkens each screen apart: on Xorg's dummy driver with two outputs side
// by side under picom, a white window on each screen reads through the overlay as the opacity
// its screen should show, as screens get and lose opacities of their own and move. Runs inside
// with-desktop.sh --xorg-dummy.

#include "DarkeningSelector.h"
#include "DesktopSupport.h"
#include "DesktopTest.h"
#include "OverlayWindow.h"
#include "X11OverlayWindow.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>


#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

namespace ds = DesktopSupport;
using namespace std::chrono_literals;

namespace {

const QString first = QStringLiteral("DUMMY0");
const QString second = QStringLiteral("DUMMY1");

// White through black at `opacity`, as the overlay's 8-bit alpha shows it.
int greyThrough(float opacity)
{
    return 255 - static_cast<int>(std::lround(255.0f * opacity));
}

std::optional<QRect> qtScreen(const QString& name)
{
    for (const QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name)
            return screen->geometry();
    return std::nullopt;
}

int childCount(xcb_window_t window)
{
    xcb_connection_t* c = ds::connection();
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    const int count = tree ? xcb_query_tree_children_length(tree) : -1;
    std::free(tree);
    return count;
}

class OverlayScreens : public testing::Test {
protected:
    // `left` on the left at 1024×768, the other at 1280×800 to its right.
    void arrange(const QString& left)
    {
        const QString right = left == first ? second : first;
        ASSERT_TRUE(ds::xrandr({ QStringLiteral("--output"), left, QStringLiteral("--mode"), modes.at(left),
            QStringLiteral("--pos"), QStringLiteral("0x0"), QStringLiteral("--output"), right, QStringLiteral("--mode"),
            modes.at(right), QStringLiteral("--pos"), QStringLiteral("%1x0").arg(left == first ? 1024 : 1280) }));
        const int leftWidth = left == first ? 1024 : 1280;
        // The program sets the frame as Qt's screens change. Qt 6.4 may keep the old place of a
        // screen moved to the left (the server's is the one that counts): the one moved right
        // tells that the change has come.
        ASSERT_TRUE(ds::waitFor([&] {
            const std::optional<QRect> r = qtScreen(right);
            return r && r->x() == leftWidth;
        })) << "Qt did not see " << right.toStdString() << " move to " << leftWidth;
        if (overlay)
            overlay->setFrame(ds::desktopFrame());
    }

    void SetUp() override
    {
        ASSERT_NE(ds::connection(), nullptr) << "needs the X server of with-desktop.sh --xorg-dummy";
        ASSERT_TRUE(ds::compositorRuns()) << "needs the compositor of with-desktop.sh";
        ASSERT_TRUE(ds::showTwoDummyScreens()) << "the dummy driver's second output did not come up";
        // One white window on each screen: at x 100 and 1400 both stay on one screen whichever
        // of the two is on the left.
        leftWhite = ds::openWhiteWindow(leftArea);
        rightWhite = ds::openWhiteWindow(rightArea);
        ASSERT_TRUE(leftWhite && rightWhite) << "the white windows did not come up";
        ASSERT_TRUE(ds::giveFocus(*leftWhite));
        darkening = ds::sessionDarkening();
        overlay = OverlayWindow::windowWithFrame(*darkening, ds::desktopFrame());
        window = dynamic_cast<X11OverlayWindow*>(&dynamic_cast<DarkeningSelector&>(*darkening).window());
        ASSERT_NE(window, nullptr);
        overlay->makeKeyAndOrderFront();
        ASSERT_EQ(darkening->way(), Darkening::Way::window);
        ASSERT_TRUE(darkening->darkensScreensApart());
    }

    void TearDown() override
    {
        overlay.reset();
        darkening.reset();
        (void)ds::xrandr({ QStringLiteral("--output"), second, QStringLiteral("--off") });
    }

    // The white window on the left screen reads `left`, the one on the right `right`.
    static testing::AssertionResult reads(int left, int right)
    {
        testing::AssertionResult l = DesktopTest::areaReads(leftArea.adjusted(20, 20, -20, -20), left, 3);
        testing::AssertionResult r = DesktopTest::areaReads(rightArea.adjusted(20, 20, -20, -20), right, 3);
        if (!l)
            return l << " (left screen)";
        if (!r)
            return r << " (right screen)";
        return testing::AssertionSuccess();
    }

    static constexpr QRect leftArea { 100, 100, 400, 300 };
    static constexpr QRect rightArea { 1400, 100, 400, 300 };
    const std::map<QString, QString> modes { { first, QStringLiteral("1024x768") },
        { second, QStringLiteral("1280x800") } };
    std::unique_ptr<ds::ProbeWindow> leftWhite, rightWhite;
    std::unique_ptr<Darkening> darkening;
    std::unique_ptr<OverlayWindow> overlay;
    X11OverlayWindow* window = nullptr;
};

// Steps a user takes: the desktop darkened, one screen apart, the main level moved with the
// other screen following it, both apart, one given back, both given back.
TEST_F(OverlayScreens, eachScreenShowsItsOwnOpacityOrTheDesktops)
{
    struct Step {
        float desktop;
        std::optional<float> firstOwn, secondOwn;
    };
    const Step steps[] = {
        { 0.45f, {}, {} },
        { 0.45f, {}, 0.8f },
        { 0.3f, {}, 0.8f },
        { 0.3f, 0.0f, 0.8f },
        { 0.6f, 0.0f, 0.8f },
        { 0.6f, 0.0f, {} },
        { 0.6f, {}, {} },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "desktop " << step.desktop << ", " << first.toStdString() << " "
                                        << step.firstOwn.value_or(-1) << ", " << second.toStdString() << " "
                                        << step.secondOwn.value_or(-1));
        overlay->setLayerOpacity(step.desktop);
        darkening->setScreenOpacity(first, step.firstOwn);
        darkening->setScreenOpacity(second, step.secondOwn);
        ASSERT_TRUE(reads(greyThrough(step.firstOwn.value_or(step.desktop)),
            greyThrough(step.secondOwn.value_or(step.desktop))));
        // The same opacity everywhere is the one window alone.
        if (!step.firstOwn && !step.secondOwn) {
            EXPECT_EQ(childCount(window->id()), 0);
        }
    }
    ds::saveArtifact(ds::grabRoot(QRect(0, 0, 2304, 800)), QStringLiteral("overlay-screens"));
}

// The screens swap places, one goes off and comes back: the darkness of a screen apart stays on
// that screen.
TEST_F(OverlayScreens, aScreenApartKeepsItsOpacityAsScreensMoveGoAndCome)
{
    overlay->setLayerOpacity(0.45f);
    darkening->setScreenOpacity(second, 0.8f);
    ASSERT_TRUE(reads(140, 51));

    arrange(second);
    ASSERT_TRUE(reads(51, 140)) << "the dark area did not follow its screen to the left";
    ds::saveArtifact(ds::grabRoot(QRect(0, 0, 2304, 800)), QStringLiteral("overlay-screens-swapped"));

    ASSERT_TRUE(ds::xrandr({ QStringLiteral("--output"), second, QStringLiteral("--off") }));
    ASSERT_TRUE(ds::waitFor([] { return !qtScreen(second); }));
    overlay->setFrame(ds::desktopFrame());
    EXPECT_EQ(window->screenWindow(second), XCB_NONE) << "a screen that is gone keeps its area";

    arrange(first);
    ASSERT_TRUE(reads(140, 51)) << "the screen that came back is not darkened apart";
}

// A click on a white window under a screen's own area reaches it, and the focus stays.
TEST_F(OverlayScreens, aScreensOwnAreaLetsClicksThrough)
{
    overlay->setLayerOpacity(0.45f);
    darkening->setScreenOpacity(first, 0.8f);
    ASSERT_TRUE(reads(51, 140));
    const xcb_window_t area = window->screenWindow(first);
    ASSERT_NE(area, XCB_NONE);
    EXPECT_EQ(ds::inputShapeRectangles(area), 0) << "the screen's area has an input shape of its own";

    const QPoint click = leftArea.center();
    const ds::ProcessResult clicked
        = ds::runXdotool({ "mousemove", QString::number(click.x()), QString::number(click.y()), "click", "1" });
    ASSERT_EQ(clicked.exitCode, 0) << clicked.errors.toStdString();
    EXPECT_TRUE(ds::waitFor([&] { return leftWhite->mousePresses() == 1; }))
        << "the click did not reach the window below the screen's area";
    EXPECT_EQ(ds::inputFocus(), ds::windowId(*leftWhite));
}

} // namespace
