// The dimming overlay on a real X server with a real compositor: what the screen shows through
// it, where input goes, and how it stacks. Runs inside with-desktop.sh.

#include "ApplicationMain.h"
#include "DesktopSupport.h"
#include "DesktopTest.h"
#include "OverlayWindow.h"
#include "PeerCpuTime.h"
#include "X11ScreenDrawn.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

namespace ds = DesktopSupport;

namespace {

bool contains(const std::vector<QString>& names, const char* name)
{
    return std::find(names.begin(), names.end(), QLatin1String(name)) != names.end();
}

// The white window stands for the application the user works in; the overlay covers it.
class OverlayOnDesktop : public DesktopTest::OverlayFixture {
protected:
    void SetUp() override { setUpOverlay(true, true); }
};

struct OpacityCase {
    float opacity;
    int grey;               // what white reads through black at that opacity: 255 × (1 − opacity)
    const char* screenshot; // saved for people to look at, or null
};

class OverlayOpacity : public OverlayOnDesktop, public testing::WithParamInterface<OpacityCase> {};

// The grab is the X server's composited root: picom's xrender output, not the windows' pixels.
TEST_P(OverlayOpacity, darkensTheWindowBelowByTheLayerOpacity)
{
    const OpacityCase c = GetParam();
    overlay->setLayerOpacity(c.opacity);
    overlay->makeKeyAndOrderFront();
    EXPECT_TRUE(overlay->isOverlayVisible());
    EXPECT_TRUE(ds::waitFor([&] { return ds::isViewable(overlayId); }));
    ASSERT_TRUE(whiteAreaReads(c.grey));
    if (c.screenshot) {
        EXPECT_FALSE(ds::saveArtifact(ds::grabRoot(), QLatin1String(c.screenshot)).isEmpty())
            << "no screenshot saved (SOLVANE_TEST_ARTIFACTS unset?)";
    }

    // Through black and back: the layer really is on top, and a change repaints it.
    overlay->setLayerOpacity(1.0f);
    ASSERT_TRUE(whiteAreaReads(0));
    overlay->setLayerOpacity(c.opacity);
    ASSERT_TRUE(whiteAreaReads(c.grey));
}

INSTANTIATE_TEST_SUITE_P(Table, OverlayOpacity,
                         testing::Values(OpacityCase { 0.0f, 255, nullptr },
                                         OpacityCase { 0.45f, 140, "overlay-opacity-0.45" },
                                         OpacityCase { 0.891f, 28, nullptr }));

TEST_F(OverlayOnDesktop, isAnUnmanagedClickThroughTranslucentWindowOverTheWholeFrame)
{
    xcb_connection_t* c = ds::connection();
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle == 0 ? "first order front" : "after an order out");
        overlay->makeKeyAndOrderFront();
        ASSERT_TRUE(ds::waitFor([&] { return ds::isViewable(overlayId); }));

        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, overlayId), nullptr);
        ASSERT_NE(attributes, nullptr);
        EXPECT_TRUE(attributes->override_redirect) << "a window manager would frame and move it";
        std::free(attributes);

        xcb_get_geometry_reply_t* geometry
            = xcb_get_geometry_reply(c, xcb_get_geometry(c, overlayId), nullptr);
        ASSERT_NE(geometry, nullptr);
        EXPECT_EQ(geometry->depth, 32) << "without an alpha channel it cannot be translucent";
        EXPECT_EQ(QRectF(geometry->x, geometry->y, geometry->width, geometry->height),
                  ds::desktopFrame());
        EXPECT_EQ(geometry->root, ds::rootWindow()) << "not a top-level window";
        std::free(geometry);

        EXPECT_EQ(ds::inputShapeRectangles(overlayId), 0) << "its input shape must be empty";

        const std::vector<QString> states = ds::atomListProperty(overlayId, "_NET_WM_STATE");
        EXPECT_TRUE(contains(states, "_NET_WM_STATE_SKIP_TASKBAR"));
        EXPECT_TRUE(contains(states, "_NET_WM_STATE_SKIP_PAGER"));
        EXPECT_TRUE(contains(states, "_NET_WM_STATE_STICKY"));
        EXPECT_EQ(ds::atomListProperty(overlayId, "_NET_WM_WINDOW_TYPE"),
                  std::vector<QString> { QStringLiteral("_NET_WM_WINDOW_TYPE_DOCK") });
        EXPECT_EQ(ds::property32(overlayId, "_NET_WM_DESKTOP"),
                  std::vector<uint32_t> { 0xFFFFFFFFu })
            << "not on every workspace";
        // WM_HINTS: flags, then input; the input hint (flag 1) set to false refuses the focus.
        const std::vector<uint32_t> hints = ds::property32(overlayId, "WM_HINTS");
        ASSERT_GE(hints.size(), 2u);
        EXPECT_TRUE(hints[0] & 1u);
        EXPECT_EQ(hints[1], 0u) << "it accepts the keyboard focus";

        overlay->orderOut();
    }
}

TEST_F(OverlayOnDesktop, clicksAndKeysReachTheWindowBelowAndTheFocusStays)
{
    const xcb_window_t whiteId = ds::windowId(*white);
    ASSERT_EQ(ds::inputFocus(), whiteId);

    overlay->setLayerOpacity(0.45f);
    overlay->makeContentViewFirstResponder();
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(whiteAreaReads(140));
    EXPECT_EQ(ds::inputFocus(), whiteId) << "showing the overlay moved the X input focus";
    EXPECT_TRUE(white->isActiveWindow());

    const QPoint click = whiteArea.center();
    ds::ProcessResult moved = ds::runXdotool(
        { "mousemove", QString::number(click.x()), QString::number(click.y()), "click", "1" });
    ASSERT_EQ(moved.exitCode, 0) << moved.errors.toStdString();
    EXPECT_TRUE(ds::waitFor([&] { return white->mousePresses() == 1; }))
        << "the click did not reach the window below the overlay";
    EXPECT_EQ(white->lastPressPosition(), click - whiteArea.topLeft());
    EXPECT_EQ(ds::inputFocus(), whiteId) << "the click moved the X input focus";

    ds::ProcessResult typed = ds::runXdotool({ "key", "a" });
    ASSERT_EQ(typed.exitCode, 0) << typed.errors.toStdString();
    EXPECT_TRUE(ds::waitFor([&] { return white->typedText() == QLatin1String("a"); }))
        << "typed: \"" << white->typedText().toStdString() << '"';

    ds::ProcessResult focus = ds::runXdotool({ "getwindowfocus" });
    EXPECT_EQ(focus.output.trimmed().toULong(), whiteId);
}

TEST_F(OverlayOnDesktop, orderOutUncoversTheScreenButHidingTheApplicationDoesNot)
{
    overlay->setLayerOpacity(0.45f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(whiteAreaReads(140));

    // The application's other windows (here the white one) go; the overlay stays.
    hideApplication();
    EXPECT_FALSE(white->isVisible());
    EXPECT_TRUE(overlay->isOverlayVisible());
    ds::processEventsFor(ds::negativeWait);
    EXPECT_TRUE(ds::isViewable(overlayId));

    white->show();
    ASSERT_TRUE(whiteAreaReads(140));

    overlay->orderOut();
    EXPECT_FALSE(overlay->isOverlayVisible());
    ASSERT_TRUE(whiteAreaReads(255));
    EXPECT_FALSE(ds::isViewable(overlayId));
}

TEST_F(OverlayOnDesktop, orderingFrontRaisesItAboveWindowsRaisedSince)
{
    overlay->setLayerOpacity(0.45f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(whiteAreaReads(140));

    ASSERT_TRUE(ds::raiseWindow(ds::windowId(*white)));
    ASSERT_TRUE(whiteAreaReads(255));

    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(whiteAreaReads(140));
}

// What the application sent the X server: image uploads anywhere (core PutImage, or any request
// of MIT-SHM or RENDER, the ways a client sends or composites pixels), and the requests and
// bytes aimed at the overlay's window.
struct DrawingRequests {
    int imageRequests = 0;
    uint32_t overlayBytes = 0;
    std::vector<int> overlayMajors;
};

DrawingRequests summarise(const std::vector<ds::RequestRecorder::Request>& requests, xcb_window_t overlay)
{
    const uint8_t shm = ds::RequestRecorder::extensionOpcode("MIT-SHM");
    const uint8_t render = ds::RequestRecorder::extensionOpcode("RENDER");
    DrawingRequests summary;
    for (const auto& request : requests) {
        if (request.major == XCB_PUT_IMAGE || (shm != 0 && request.major == shm)
            || (render != 0 && request.major == render))
            ++summary.imageRequests;
        if (request.target == overlay) {
            summary.overlayBytes += request.bytes;
            summary.overlayMajors.push_back(request.major);
        }
    }
    return summary;
}

// A change of darkness is drawn by the X server itself: the program sends a few bytes, never the
// screen's pixels (4 MB a change at 1280×800 if it did), and the change shows.
TEST_F(OverlayOnDesktop, anOpacityChangeSendsNoPixels)
{
    overlay->setLayerOpacity(0.45f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(whiteAreaReads(140));

    for (const auto& [opacity, grey] : { std::pair { 0.5f, 127 }, std::pair { 0.891f, 28 } }) {
        SCOPED_TRACE(opacity);
        ds::RequestRecorder recorder(overlayId);
        ASSERT_TRUE(recorder.started()) << "the X server records no requests (RECORD extension)";
        overlay->setLayerOpacity(opacity);
        ASSERT_TRUE(whiteAreaReads(grey));
        const DrawingRequests sent = summarise(recorder.stop(), overlayId);
        EXPECT_EQ(sent.imageRequests, 0) << "pixels were sent for an opacity change";
        EXPECT_LE(sent.overlayBytes, 64u) << sent.overlayMajors.size() << " requests";
        EXPECT_GE(sent.overlayMajors.size(), 1u) << "the recorder saw nothing: is it recording?";
    }
}

// A drag sends opacity changes faster than any screen refreshes: the server redraws the overlay
// once for the first change and once for the last, and the screen ends at the last one.
TEST_F(OverlayOnDesktop, aBurstOfChangesRedrawsTheOverlayAtMostOnceAFrame)
{
    overlay->setLayerOpacity(0.45f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(whiteAreaReads(140));
    ds::processEventsFor(ds::negativeWait);

    ds::RequestRecorder recorder(overlayId);
    ASSERT_TRUE(recorder.started()) << "the X server records no requests (RECORD extension)";
    for (int step = 1; step <= 20; ++step)
        overlay->setLayerOpacity(0.45f + 0.02f * static_cast<float>(step));
    ASSERT_TRUE(whiteAreaReads(38)) << "the last of the changes (0.85) does not show";
    int redraws = 0;
    for (const auto& request : recorder.stop()) {
        if (request.major == XCB_CLEAR_AREA && request.target == overlayId)
            ++redraws;
    }
    EXPECT_GE(redraws, 1);
    EXPECT_LE(redraws, 2) << "every change of the burst was drawn";
}

// What the overlay's pacing learns from the X server: when the compositor has put up its new
// picture after a redraw (and not before), and the server's time spent on its work.
TEST_F(OverlayOnDesktop, theCompositorsPictureAndTheServersTimeAfterARedrawAreSeen)
{
    const std::unique_ptr<X11ScreenDrawn> drawn = X11ScreenDrawn::create(ds::connection(), ds::rootWindow());
    ASSERT_TRUE(drawn) << "no Damage extension";
    const std::unique_ptr<PeerCpuTime> cpu = PeerCpuTime::open(xcb_get_file_descriptor(ds::connection()));
    ASSERT_TRUE(cpu) << "the local X server's time cannot be read";
    ds::processEventsFor(ds::negativeWait);
    drawn->await();
    ds::processEventsFor(ds::negativeWait);
    EXPECT_FALSE(drawn->drawn()) << "seen drawn while nothing changed on screen";

    const std::optional<std::chrono::nanoseconds> before = cpu->spent();
    overlay->setLayerOpacity(0.45f);
    overlay->makeKeyAndOrderFront();
    EXPECT_TRUE(ds::waitFor([&] { return drawn->drawn(); })) << "the compositor's picture was not seen";
    ASSERT_TRUE(whiteAreaReads(140));
    const std::optional<std::chrono::nanoseconds> after = cpu->spent();
    ASSERT_TRUE(before && after);
    EXPECT_GT(after->count(), before->count()) << "the server's time did not grow while it drew";

    // A second wait needs a second picture: the one before does not count for it.
    drawn->await();
    ds::processEventsFor(ds::negativeWait);
    EXPECT_FALSE(drawn->drawn());
    overlay->setLayerOpacity(0.891f);
    EXPECT_TRUE(ds::waitFor([&] { return drawn->drawn(); }));
}

struct IdleCase {
    const char* name;
    bool front;      // the overlay on screen before
    float opacity;   // set before
    std::function<void(OverlayWindow&)> action;
};

void PrintTo(const IdleCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverlayIdle : public OverlayOnDesktop, public testing::WithParamInterface<IdleCase> {};

// Calls that change nothing on screen send nothing to the X server at all.
TEST_P(OverlayIdle, sendsNothingWhenNothingChanges)
{
    const IdleCase c = GetParam();
    overlay->setLayerOpacity(c.opacity);
    if (c.front) {
        overlay->makeKeyAndOrderFront();
        ASSERT_TRUE(whiteAreaReads(140));
    } else {
        overlay->makeKeyAndOrderFront();
        ASSERT_TRUE(whiteAreaReads(140));
        overlay->orderOut();
        ASSERT_TRUE(whiteAreaReads(255));
    }
    ds::RequestRecorder recorder(overlayId);
    ASSERT_TRUE(recorder.started()) << "the X server records no requests (RECORD extension)";
    c.action(*overlay);
    ds::processEventsFor(ds::negativeWait);
    const std::vector<ds::RequestRecorder::Request> requests = recorder.stop();
    std::vector<int> majors;
    for (const auto& request : requests)
        majors.push_back(request.major);
    EXPECT_EQ(majors, std::vector<int> {}) << "requests were sent";
    EXPECT_EQ(overlay->isOverlayVisible(), c.front);
    EXPECT_TRUE(whiteAreaReads(c.front ? 140 : 255));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OverlayIdle,
    testing::Values(
        IdleCase { "orderOutWhenOut", false, 0.45f, [](OverlayWindow& o) { o.orderOut(); } },
        IdleCase { "sameOpacityWhenUp", true, 0.45f, [](OverlayWindow& o) { o.setLayerOpacity(0.45f); } },
        IdleCase { "sameOpacityWhenOut", false, 0.45f, [](OverlayWindow& o) { o.setLayerOpacity(0.45f); } },
        // 0.45 and 0.4505 both show as alpha 115/255.
        IdleCase { "opacityWithinOneStep", true, 0.45f, [](OverlayWindow& o) { o.setLayerOpacity(0.4505f); } }),
    [](const testing::TestParamInfo<IdleCase>& param) { return std::string(param.param.name); });

// An opacity set while the overlay is out is what it shows when it next comes up.
TEST_F(OverlayOnDesktop, showsTheOpacitySetWhileOut)
{
    overlay->setLayerOpacity(0.45f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(whiteAreaReads(140));
    overlay->orderOut();
    ASSERT_TRUE(whiteAreaReads(255));
    overlay->setLayerOpacity(0.891f);
    ds::processEventsFor(ds::negativeWait);
    EXPECT_FALSE(ds::isViewable(overlayId));
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(whiteAreaReads(28));
}

} // namespace
