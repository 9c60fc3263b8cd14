// The dimming overlay on an X server without a compositing manager, where a translucent window
// would be drawn solid black: it must stay off screen, take up a compositor that starts later,
// and step down when that compositor goes. Runs inside with-desktop.sh --no-compositor.

#include "DesktopSupport.h"
#include "DesktopTest.h"
#include "OverlayWindow.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>

namespace ds = DesktopSupport;

namespace {

class OverlayWithoutCompositor : public DesktopTest::OverlayFixture {
protected:
    void SetUp() override { setUpOverlay(false, false); }
};

TEST_F(OverlayWithoutCompositor, staysUnmappedSoTheScreenNeverTurnsBlack)
{
    // 0.0 is start-up's first order front; 0.45 a level in the overlay range. Not even for a
    // moment: a map taken back at once would still flash the screen black.
    for (float opacity : { 0.0f, 0.45f }) {
        SCOPED_TRACE(opacity);
        ds::RequestRecorder recorder(overlayId);
        ASSERT_TRUE(recorder.started()) << "the X server records no requests (RECORD extension)";
        overlay->setLayerOpacity(opacity);
        overlay->makeKeyAndOrderFront();
        // The darkening is in the gamma ramps instead (test_overlay_gamma).
        EXPECT_EQ(overlay->isOverlayVisible(), ds::darkensThroughGamma(*darkening));
        ds::processEventsFor(ds::negativeWait);
        EXPECT_FALSE(ds::isViewable(overlayId));
        ASSERT_TRUE(whiteAreaReads(255));
        for (const auto& request : recorder.stop())
            EXPECT_FALSE(request.major == XCB_MAP_WINDOW && request.target == overlayId) << "the overlay was mapped";
    }
}

TEST_F(OverlayWithoutCompositor, takesUpACompositorStartedLaterAndStepsDownWhenItGoes)
{
    overlay->setLayerOpacity(0.45f);
    overlay->makeKeyAndOrderFront();
    ASSERT_FALSE(ds::isViewable(overlayId));

    QProcess picom;
    picom.setProcessChannelMode(QProcess::ForwardedChannels);
    picom.start(QStringLiteral("picom"),
                { QStringLiteral("--backend"), QStringLiteral("xrender"),
                  QStringLiteral("--config"), QStringLiteral("/dev/null") });
    ASSERT_TRUE(picom.waitForStarted()) << "picom: " << picom.errorString().toStdString();
    ASSERT_TRUE(ds::waitFor([] { return ds::compositorRuns(); }))
        << "picom did not take the compositing-manager selection";

    overlay->makeKeyAndOrderFront();
    EXPECT_TRUE(overlay->isOverlayVisible());
    ASSERT_TRUE(whiteAreaReads(140));

    picom.terminate();
    ASSERT_TRUE(ds::waitFor([&] { return picom.state() == QProcess::NotRunning; }));
    EXPECT_TRUE(ds::waitFor([&] { return !ds::isViewable(overlayId); }))
        << "the overlay stayed up without a compositor";
    ASSERT_TRUE(whiteAreaReads(255));
}

} // namespace
