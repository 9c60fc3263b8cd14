/*
 * Turns conditions that arrive late on a real X server into GoogleTest results: the helpers wait
 * first, then judge the last value read, so a failure message shows what was on screen. The
 * fixture's setup builds a white window and lays the overlay over it. A screen grab kept for the
 * whole process decides what picture a failed test leaves.
 */
#include "DesktopTest.h"

#include <cstdio>
#include <utility>

#include "DesktopSupport.h"

namespace DesktopTest {

testing::AssertionResult areaReads(const QRect& area, int grey, int tolerance)
{
    const DesktopSupport::ChannelRange range = DesktopSupport::waitForGrey(area, grey, tolerance);
    // With grey 128 and tolerance 2, a range of 126 to 130 passes and 125 to 130 fails.
    if (range.min >= grey - tolerance && range.max <= grey + tolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the area reads " << range.min << " to " << range.max << " instead of "
                                       << grey;
}

namespace {

struct ScreenGrab {
    std::function<QImage()> grab;
    QString namePrefix;
};

// Built on first use and shared by the setter and the failure path; it outlives single tests, so a
// grab stays set until replaced.
ScreenGrab& screenGrab()
{
    static ScreenGrab set;
    return set;
}

} // namespace

void setScreenGrab(std::function<QImage()> grab, const QString& namePrefix)
{
    screenGrab() = { std::move(grab), namePrefix };
}

void saveScreenAtFailure(const QString& test)
{
    const QString name = screenGrab().namePrefix + QStringLiteral("failed-") + test;
    const QImage screen = screenGrab().grab ? screenGrab().grab() : DesktopSupport::grabRoot();
    // Parameterised test names contain slashes, which would otherwise be read as directories:
    // "A/B.c/0" becomes "A-B.c-0". The copy is there because replace() edits in place.
    const QString kept
        = DesktopSupport::saveArtifact(screen, QString(name).replace(QLatin1Char('/'), QLatin1Char('-')));
    if (kept.isEmpty())
        std::fprintf(stderr, "the screen at the failure could not be kept (SOLVANE_TEST_ARTIFACTS=%s)\n",
            qgetenv("SOLVANE_TEST_ARTIFACTS").constData());
    else
        std::fprintf(stderr, "the screen at the failure: %s\n", qPrintable(kept));
}

testing::AssertionResult rampsScaledBy(const DesktopSupport::Ramps& kept, double factor, int tolerance)
{
    int distance = -1;
    DesktopSupport::waitFor([&] {
        distance = DesktopSupport::rampDistance(DesktopSupport::currentRamps(), kept, factor);
        return distance >= 0 && distance <= tolerance;
    });
    // A distance of -1 means that the CRTCs or ramp sizes differ, so it must not pass as "within
    // tolerance".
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
    // The window must come before the overlay: opening it waits until the area reads white, which
    // a darkening overlay above it would prevent.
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
