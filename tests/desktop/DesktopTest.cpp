#include "DesktopTest.h"

#include "DesktopSupport.h"

namespace DesktopTest {

testing::AssertionResult areaReads(const QRect& area, int grey, int tolerance)
{
    const DesktopSupport::ChannelRange range = DesktopSupport::waitForGrey(area, grey, tolerance);
    if (range.min >= grey - tolerance && range.max <= grey + tolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the area reads " << range.min << " to " << range.max << " instead of "
                                       << grey;
}

void saveScreenshotIfFailed()
{
    if (!testing::Test::HasFailure())
        return;
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    DesktopSupport::saveArtifact(DesktopSupport::grabRoot(),
                                 QStringLiteral("failed-%1-%2")
                                     .arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()))
                                     .replace(QLatin1Char('/'), QLatin1Char('-')));
}

testing::AssertionResult rampsScaledBy(const DesktopSupport::Ramps& kept, double factor, int tolerance)
{
    int distance = -1;
    DesktopSupport::waitFor([&] {
        distance = DesktopSupport::rampDistance(DesktopSupport::currentRamps(), kept, factor);
        return distance >= 0 && distance <= tolerance;
    });
    if (distance >= 0 && distance <= tolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the ramps are " << distance << " steps from the kept ones scaled by "
                                       << factor;
}

void OverlayFixture::setUpOverlay(bool compositor, bool focusWhite)
{
    namespace ds = DesktopSupport;
    ASSERT_NE(ds::connection(), nullptr) << "needs the X server of with-desktop.sh";
    ASSERT_EQ(ds::compositorRuns(), compositor)
        << (compositor ? "needs the compositor of with-desktop.sh" : "run with with-desktop.sh --no-compositor");
    white = ds::openWhiteWindow(whiteArea);
    ASSERT_TRUE(white) << "the white window did not come up";
    if (focusWhite) {
        ASSERT_TRUE(ds::giveFocus(*white)) << "the white window did not get the focus";
    }
    darkening = ds::sessionDarkening();
    overlay = OverlayWindow::windowWithFrame(*darkening, ds::desktopFrame());
    ASSERT_TRUE(overlay);
    overlayId = ds::overlayWindowId(*darkening);
}

} // namespace DesktopTest
