// The overlay on an X server without a compositing manager darkens through the CRTC gamma ramps
// and hands the darkening to its window when a compositor starts, and back when it goes. Xvfb
// keeps the ramps but its screen grabs do not show them: the ramps are read back. Runs inside
// with-desktop.sh --no-compositor.

#include "DesktopSupport.h"
#include "DesktopTest.h"
#include "OverlayWindow.h"
#include "RandrGamma.h"
#include "X11Support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <xcb/composite.h>

#include <cmath>
#include <cstdlib>

namespace ds = DesktopSupport;
using ds::Ramps;

namespace {

using ds::currentRamps;

bool sameRamps(const Ramps& a, const Ramps& b)
{
    return ds::rampDistance(a, b, 1.0) == 0;
}

// The largest distance between a ramp value read and the kept one scaled by (1 - opacity).
int distanceFromScaled(const Ramps& read, const Ramps& kept, double opacity)
{
    return ds::rampDistance(read, kept, 1.0 - opacity);
}

QProcess* startPicom(QObject* parent)
{
    auto* picom = new QProcess(parent);
    picom->setProcessChannelMode(QProcess::ForwardedChannels);
    picom->start(QStringLiteral("picom"),
        { QStringLiteral("--backend"), QStringLiteral("xrender"), QStringLiteral("--config"),
            QStringLiteral("/dev/null") });
    return picom;
}

class OverlayGamma : public DesktopTest::OverlayFixture {
protected:
    void SetUp() override
    {
        ASSERT_NE(ds::connection(), nullptr) << "needs the X server of with-desktop.sh";
        ASSERT_TRUE(ds::setIdentityRamps(QStringLiteral("screen"))) << "xrandr could not set the identity ramps";
        kept = currentRamps();
        ASSERT_FALSE(kept.empty()) << "the X server has no CRTC with gamma ramps";
        ASSERT_GT(kept[0].red.back(), 60000) << "the identity ramps did not arrive";
        QFile::remove(RandrGamma::sessionStateFile());
        setUpOverlay(false, false);
    }

    // What a new start of the program makes.
    void makeOverlay()
    {
        endOverlay();
        darkening = ds::sessionDarkening();
        overlay = OverlayWindow::windowWithFrame(*darkening, ds::desktopFrame());
    }

    // What the end of the program takes down.
    void endOverlay()
    {
        overlay.reset();
        darkening.reset();
    }

    void TearDown() override
    {
        OverlayFixture::TearDown();
        endOverlay();
        EXPECT_TRUE(sameRamps(currentRamps(), kept)) << "the ramps were left changed";
    }

    testing::AssertionResult rampsScaledBy(double opacity) const
    {
        return DesktopTest::rampsScaledBy(kept, 1.0 - opacity, 1);
    }

    Ramps kept;
};

// Levels 0.55, 0.02 and 0.95 of the overlay range, as the controller gives them.
TEST_F(OverlayGamma, scalesEveryRampByTheOpacityAndWritesTheKeptOnesBack)
{
    for (const float level : { 0.55f, 0.02f, 0.95f }) {
        const float opacity = 0.9f * (1.0f - level);
        SCOPED_TRACE(level);
        overlay->setLayerOpacity(opacity);
        overlay->makeKeyAndOrderFront();
        EXPECT_TRUE(overlay->isOverlayVisible());
        EXPECT_TRUE(ds::darkensThroughGamma(*darkening));
        ASSERT_TRUE(rampsScaledBy(static_cast<double>(opacity)));
        EXPECT_TRUE(QFile::exists(RandrGamma::sessionStateFile())) << "no state file while the ramps are changed";
        // Without a compositor the window would be opaque black: it never comes up.
        EXPECT_FALSE(static_cast<int>(ds::isViewable(ds::overlayWindowId(*darkening))));
        EXPECT_TRUE(DesktopTest::areaReads(whiteArea, 255));

        overlay->orderOut();
        EXPECT_FALSE(overlay->isOverlayVisible());
        EXPECT_TRUE(sameRamps(currentRamps(), kept)) << "orderOut did not write the kept ramps back";
        EXPECT_FALSE(QFile::exists(RandrGamma::sessionStateFile())) << "the state file outlived the restore";
    }
}

TEST_F(OverlayGamma, followsOpacityChangesWhileShownAndOpacityZeroIsTheKeptRamps)
{
    overlay->makeKeyAndOrderFront();
    // Start-up orders the overlay front while clear: nothing changes, nothing is saved.
    EXPECT_TRUE(sameRamps(currentRamps(), kept));
    EXPECT_FALSE(QFile::exists(RandrGamma::sessionStateFile()));
    for (const float opacity : { 0.3f, 0.6f, 0.0f, 0.81f, 0.0f }) {
        SCOPED_TRACE(opacity);
        overlay->setLayerOpacity(opacity);
        ASSERT_TRUE(rampsScaledBy(static_cast<double>(opacity)));
    }
    EXPECT_TRUE(sameRamps(currentRamps(), kept));
}

TEST_F(OverlayGamma, theSavedRampsAreWhatANewStartWritesBack)
{
    overlay->setLayerOpacity(0.5f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(rampsScaledBy(0.5));
    // What a killed process leaves: the file beside the dark ramps. A copy survives the restore.
    const QString saved = RandrGamma::sessionStateFile() + QStringLiteral(".left");
    ASSERT_TRUE(QFile::copy(RandrGamma::sessionStateFile(), saved));
    endOverlay();
    ASSERT_TRUE(RandrGamma::writeAll(ds::connection(), { RandrGamma::scaled(kept[0], 0.5f) }));
    ASSERT_TRUE(QFile::rename(saved, RandrGamma::sessionStateFile()));

    makeOverlay();
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(sameRamps(currentRamps(), kept)) << "a new start did not write the saved ramps back";
    EXPECT_FALSE(QFile::exists(RandrGamma::sessionStateFile()));
    // And it keeps those, not the dark ones it found.
    overlay->setLayerOpacity(0.5f);
    overlay->makeKeyAndOrderFront();
    EXPECT_TRUE(rampsScaledBy(0.5));
}

// A recovery whose ramps do not reach the server keeps the file: they are the user's, and the
// next start writes them back.
TEST_F(OverlayGamma, aRecoveryThatCannotWriteKeepsTheStateFile)
{
    overlay->setLayerOpacity(0.5f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(rampsScaledBy(0.5));
    const QString file = RandrGamma::sessionStateFile();
    const QString saved = file + QStringLiteral(".left");
    ASSERT_TRUE(QFile::copy(file, saved));
    endOverlay();
    ASSERT_TRUE(RandrGamma::writeAll(ds::connection(), { RandrGamma::scaled(kept[0], 0.5f) }));
    ASSERT_TRUE(QFile::rename(saved, file));

    // A connection the X server has closed: nothing sent on it arrives.
    xcb_connection_t* closed = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(closed));
    const xcb_window_t resource = xcb_generate_id(closed);
    xcb_create_window(closed, XCB_COPY_FROM_PARENT, resource, ds::rootWindow(), -1, -1, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    std::free(xcb_get_input_focus_reply(closed, xcb_get_input_focus(closed), nullptr));
    xcb_kill_client(ds::connection(), resource);
    std::free(xcb_get_input_focus_reply(ds::connection(), xcb_get_input_focus(ds::connection()), nullptr));
    EXPECT_FALSE(RandrGamma::recover(closed, ds::rootWindow(), file));
    xcb_disconnect(closed);
    EXPECT_TRUE(QFile::exists(file)) << "the user's ramps were thrown away unwritten";

    makeOverlay();
    EXPECT_TRUE(sameRamps(currentRamps(), kept)) << "the next start did not write the saved ramps back";
    EXPECT_FALSE(QFile::exists(file));
}

TEST_F(OverlayGamma, aDamagedStateFileIsRemovedAndNothingWritten)
{
    endOverlay();
    for (const QByteArray& content : { QByteArray("solvane-gamma-ramps 1\n63 3\n1 2\n1 2 3\n1 2 3\n"),
             QByteArray("something else\n"), QByteArray() }) {
        SCOPED_TRACE(content.toStdString());
        QFile file(RandrGamma::sessionStateFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        makeOverlay();
        EXPECT_TRUE(sameRamps(currentRamps(), kept));
        EXPECT_FALSE(QFile::exists(RandrGamma::sessionStateFile()));
        endOverlay();
    }
}

TEST_F(OverlayGamma, aCompositorTakesTheDarkeningOverAndHandsItBackWithoutABlackScreen)
{
    overlay->setLayerOpacity(0.45f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(rampsScaledBy(0.45));

    QObject owner;
    QProcess* picom = startPicom(&owner);
    ASSERT_TRUE(picom->waitForStarted()) << "picom: " << picom->errorString().toStdString();
    // No level change: the overlay follows the compositor's selection by itself.
    ASSERT_TRUE(ds::waitFor([&] { return ds::isViewable(ds::overlayWindowId(*darkening)); }))
        << "the overlay did not come up under the compositor";
    ASSERT_TRUE(DesktopTest::areaReads(whiteArea, 140));
    EXPECT_TRUE(ds::waitFor([&] { return sameRamps(currentRamps(), kept); })) << "the ramps stayed dark";
    EXPECT_FALSE(ds::darkensThroughGamma(*darkening));
    EXPECT_FALSE(QFile::exists(RandrGamma::sessionStateFile()));
    EXPECT_TRUE(overlay->isOverlayVisible());

    // While it goes, the white area is read between the test's turns of the event loop. An
    // exiting compositor gives up its selection and stops redirecting the windows in one batch of
    // requests, which the X server carries out before the overlay's unmap: from then until the
    // unmap the server shows the translucent window opaque. That span must stay a glimpse, never
    // a black screen. In the running program it lasts 0.4 to 3 ms at 1280x800 (BENCHMARKS.md,
    // compositor_exit.py); here the overlay only hears of the change when the test's loop turns.
    picom->terminate();
    QElapsedTimer clock;
    clock.start();
    qint64 firstBlack = -1;
    qint64 lastBlack = -1;
    const bool moved = ds::waitFor([&] {
        if (const auto pixel = ds::rootPixel(whiteArea.center()); pixel && qRed(*pixel) < 137) {
            lastBlack = clock.elapsed();
            if (firstBlack < 0)
                firstBlack = lastBlack;
        }
        const int distance = distanceFromScaled(currentRamps(), kept, 0.45);
        return picom->state() == QProcess::NotRunning && !ds::isViewable(ds::overlayWindowId(*darkening)) && distance >= 0
            && distance <= 1;
    });
    EXPECT_LT(lastBlack - firstBlack, 100) << "the screen stayed dark from " << firstBlack << " ms to " << lastBlack
                                           << " ms after the compositor was told to go";
    EXPECT_TRUE(moved) << "the darkening did not move to the ramps";
    EXPECT_TRUE(DesktopTest::areaReads(whiteArea, 255));
    EXPECT_TRUE(ds::darkensThroughGamma(*darkening));
    EXPECT_TRUE(QFile::exists(RandrGamma::sessionStateFile()));
}

// A compositor that takes its selection well before it redirects the windows, as a loaded
// machine's does: the window, drawn opaque until then, waits for the redirection.
TEST_F(OverlayGamma, theWindowWaitsUntilANewCompositorRedirects)
{
    overlay->setLayerOpacity(0.45f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(rampsScaledBy(0.45));

    xcb_connection_t* compositor = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(compositor));
    const xcb_window_t root = ds::rootWindow();
    const xcb_window_t owner = xcb_generate_id(compositor);
    xcb_create_window(compositor, XCB_COPY_FROM_PARENT, owner, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
        XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(compositor, owner, X11Support::compositorSelectionAtom(compositor), XCB_CURRENT_TIME);
    std::free(xcb_composite_query_version_reply(compositor, xcb_composite_query_version(compositor, 0, 4), nullptr));
    xcb_flush(compositor);
    ASSERT_TRUE(ds::waitFor([] { return ds::compositorRuns(); }));

    ds::processEventsFor(std::chrono::milliseconds(700));
    EXPECT_FALSE(static_cast<int>(ds::isViewable(ds::overlayWindowId(*darkening))))
        << "the window came up before the compositor redirected, and was drawn black";
    EXPECT_TRUE(ds::darkensThroughGamma(*darkening));
    EXPECT_TRUE(rampsScaledBy(0.45));

    // Nothing composites the screen after this; only the window's state is looked at.
    xcb_composite_redirect_subwindows(compositor, root, XCB_COMPOSITE_REDIRECT_MANUAL);
    xcb_flush(compositor);
    EXPECT_TRUE(ds::waitFor([&] { return ds::isViewable(ds::overlayWindowId(*darkening)); }))
        << "the window did not come up once the windows were redirected";
    EXPECT_TRUE(ds::waitFor([&] { return sameRamps(currentRamps(), kept); })) << "the ramps stayed dark";

    // Gone: the selection and the redirection end with its connection.
    xcb_disconnect(compositor);
    EXPECT_TRUE(ds::waitFor([&] { return !ds::isViewable(ds::overlayWindowId(*darkening)); }));
    EXPECT_TRUE(rampsScaledBy(0.45));
}

TEST_F(OverlayGamma, destroyingTheOverlayWritesTheKeptRampsBack)
{
    overlay->setLayerOpacity(0.7f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(rampsScaledBy(0.7));
    endOverlay();
    EXPECT_TRUE(sameRamps(currentRamps(), kept));
    EXPECT_FALSE(QFile::exists(RandrGamma::sessionStateFile()));
}

} // namespace
