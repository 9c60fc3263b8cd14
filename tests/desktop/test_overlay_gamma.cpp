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

namespace ds = DesktopSupport;
using Ramps = std::vector<RandrGamma::Ramps>;

namespace {

constexpr QRect whiteArea(100, 100, 400, 300);

Ramps currentRamps()
{
    return RandrGamma::readAll(ds::connection(), ds::rootWindow());
}

// The largest distance between a ramp value read and the kept one scaled by (1 - opacity), in
// steps of 65535; -1 when the CRTCs or sizes differ.
int distanceFromScaled(const Ramps& read, const Ramps& kept, double opacity)
{
    if (read.size() != kept.size())
        return -1;
    int worst = 0;
    for (size_t c = 0; c < kept.size(); ++c) {
        const auto channels = { std::pair(&read[c].red, &kept[c].red), std::pair(&read[c].green, &kept[c].green),
            std::pair(&read[c].blue, &kept[c].blue) };
        for (const auto& [got, want] : channels) {
            if (got->size() != want->size() || read[c].crtc != kept[c].crtc)
                return -1;
            for (size_t i = 0; i < want->size(); ++i) {
                const double expected = (*want)[i] * (1.0 - opacity);
                worst = std::max(worst, static_cast<int>(std::ceil(std::fabs((*got)[i] - expected))));
            }
        }
    }
    return worst;
}

bool sameRamps(const Ramps& a, const Ramps& b)
{
    return distanceFromScaled(a, b, 0.0) == 0;
}

// Xvfb starts with empty ramps; xrandr gives every CRTC the identity.
bool setIdentityRamps()
{
    return QProcess::execute(QStringLiteral("xrandr"),
               { QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--brightness"),
                   QStringLiteral("1") })
        == 0;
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

class OverlayGamma : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(ds::connection(), nullptr) << "needs the X server of with-desktop.sh";
        ASSERT_FALSE(OverlayWindow::compositingAvailable()) << "run with with-desktop.sh --no-compositor";
        ASSERT_TRUE(setIdentityRamps()) << "xrandr could not set the identity ramps";
        kept = currentRamps();
        ASSERT_FALSE(kept.empty()) << "the X server has no CRTC with gamma ramps";
        ASSERT_GT(kept[0].red.back(), 60000) << "the identity ramps did not arrive";
        QFile::remove(OverlayWindow::gammaStateFile());
        white = ds::openWhiteWindow(whiteArea);
        ASSERT_TRUE(white) << "the white window did not come up";
        overlay = OverlayWindow::windowWithFrame(ds::desktopFrame());
        ASSERT_TRUE(overlay);
    }

    void TearDown() override
    {
        overlay.reset();
        EXPECT_TRUE(sameRamps(currentRamps(), kept)) << "the ramps were left changed";
    }

    testing::AssertionResult rampsScaledBy(double opacity)
    {
        int distance = -1;
        ds::waitFor([&] {
            distance = distanceFromScaled(currentRamps(), kept, opacity);
            return distance >= 0 && distance <= 1;
        });
        if (distance >= 0 && distance <= 1)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
            << "the ramps are " << distance << " steps from the kept ones scaled by " << 1.0 - opacity;
    }

    Ramps kept;
    std::unique_ptr<ds::ProbeWindow> white;
    std::unique_ptr<OverlayWindow> overlay;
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
        EXPECT_TRUE(overlay->darkensThroughGamma());
        ASSERT_TRUE(rampsScaledBy(static_cast<double>(opacity)));
        EXPECT_TRUE(QFile::exists(OverlayWindow::gammaStateFile())) << "no state file while the ramps are changed";
        // Without a compositor the window would be opaque black: it never comes up.
        EXPECT_FALSE(static_cast<int>(ds::isViewable(overlay->nativeWindowId())));
        EXPECT_TRUE(DesktopTest::areaReads(whiteArea, 255));

        overlay->orderOut();
        EXPECT_FALSE(overlay->isOverlayVisible());
        EXPECT_TRUE(sameRamps(currentRamps(), kept)) << "orderOut did not write the kept ramps back";
        EXPECT_FALSE(QFile::exists(OverlayWindow::gammaStateFile())) << "the state file outlived the restore";
    }
}

TEST_F(OverlayGamma, followsOpacityChangesWhileShownAndOpacityZeroIsTheKeptRamps)
{
    overlay->makeKeyAndOrderFront();
    // Start-up orders the overlay front while clear: nothing changes, nothing is saved.
    EXPECT_TRUE(sameRamps(currentRamps(), kept));
    EXPECT_FALSE(QFile::exists(OverlayWindow::gammaStateFile()));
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
    const QString saved = OverlayWindow::gammaStateFile() + QStringLiteral(".left");
    ASSERT_TRUE(QFile::copy(OverlayWindow::gammaStateFile(), saved));
    overlay.reset();
    ASSERT_TRUE(RandrGamma::writeAll(ds::connection(), { RandrGamma::scaled(kept[0], 0.5f) }));
    ASSERT_TRUE(QFile::rename(saved, OverlayWindow::gammaStateFile()));

    overlay = OverlayWindow::windowWithFrame(ds::desktopFrame());
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(sameRamps(currentRamps(), kept)) << "a new start did not write the saved ramps back";
    EXPECT_FALSE(QFile::exists(OverlayWindow::gammaStateFile()));
    // And it keeps those, not the dark ones it found.
    overlay->setLayerOpacity(0.5f);
    overlay->makeKeyAndOrderFront();
    EXPECT_TRUE(rampsScaledBy(0.5));
}

TEST_F(OverlayGamma, aDamagedStateFileIsRemovedAndNothingWritten)
{
    overlay.reset();
    for (const QByteArray& content : { QByteArray("solvane-gamma-ramps 1\n63 3\n1 2\n1 2 3\n1 2 3\n"),
             QByteArray("something else\n"), QByteArray() }) {
        SCOPED_TRACE(content.toStdString());
        QFile file(OverlayWindow::gammaStateFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        overlay = OverlayWindow::windowWithFrame(ds::desktopFrame());
        EXPECT_TRUE(sameRamps(currentRamps(), kept));
        EXPECT_FALSE(QFile::exists(OverlayWindow::gammaStateFile()));
        overlay.reset();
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
    ASSERT_TRUE(ds::waitFor([&] { return ds::isViewable(overlay->nativeWindowId()); }))
        << "the overlay did not come up under the compositor";
    ASSERT_TRUE(DesktopTest::areaReads(whiteArea, 140));
    EXPECT_TRUE(ds::waitFor([&] { return sameRamps(currentRamps(), kept); })) << "the ramps stayed dark";
    EXPECT_FALSE(overlay->darkensThroughGamma());
    EXPECT_FALSE(QFile::exists(OverlayWindow::gammaStateFile()));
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
        return picom->state() == QProcess::NotRunning && !ds::isViewable(overlay->nativeWindowId()) && distance >= 0
            && distance <= 1;
    });
    EXPECT_LT(lastBlack - firstBlack, 100) << "the screen stayed dark from " << firstBlack << " ms to " << lastBlack
                                           << " ms after the compositor was told to go";
    EXPECT_TRUE(moved) << "the darkening did not move to the ramps";
    EXPECT_TRUE(DesktopTest::areaReads(whiteArea, 255));
    EXPECT_TRUE(overlay->darkensThroughGamma());
    EXPECT_TRUE(QFile::exists(OverlayWindow::gammaStateFile()));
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
    ASSERT_TRUE(ds::waitFor([] { return OverlayWindow::compositingAvailable(); }));

    ds::processEventsFor(std::chrono::milliseconds(700));
    EXPECT_FALSE(static_cast<int>(ds::isViewable(overlay->nativeWindowId())))
        << "the window came up before the compositor redirected, and was drawn black";
    EXPECT_TRUE(overlay->darkensThroughGamma());
    EXPECT_TRUE(rampsScaledBy(0.45));

    // Nothing composites the screen after this; only the window's state is looked at.
    xcb_composite_redirect_subwindows(compositor, root, XCB_COMPOSITE_REDIRECT_MANUAL);
    xcb_flush(compositor);
    EXPECT_TRUE(ds::waitFor([&] { return ds::isViewable(overlay->nativeWindowId()); }))
        << "the window did not come up once the windows were redirected";
    EXPECT_TRUE(ds::waitFor([&] { return sameRamps(currentRamps(), kept); })) << "the ramps stayed dark";

    // Gone: the selection and the redirection end with its connection.
    xcb_disconnect(compositor);
    EXPECT_TRUE(ds::waitFor([&] { return !ds::isViewable(overlay->nativeWindowId()); }));
    EXPECT_TRUE(rampsScaledBy(0.45));
}

TEST_F(OverlayGamma, destroyingTheOverlayWritesTheKeptRampsBack)
{
    overlay->setLayerOpacity(0.7f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(rampsScaledBy(0.7));
    overlay.reset();
    EXPECT_TRUE(sameRamps(currentRamps(), kept));
    EXPECT_FALSE(QFile::exists(OverlayWindow::gammaStateFile()));
}

} // namespace
