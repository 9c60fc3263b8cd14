#pragma once

// GoogleTest helpers over DesktopSupport for tests on the test desktop.

#include "DesktopSupport.h"
#include "OverlayWindow.h"

#include <QImage>
#include <QRect>
#include <QString>

#include <functional>

#include <gtest/gtest.h>

#include <memory>

namespace DesktopTest {

// Waits until every channel of every pixel of `area` reads `grey` within `tolerance`; the
// failure message gives the range read instead.
testing::AssertionResult areaReads(const QRect& area, int grey, int tolerance = 2);

// What a failure keeps of the screen: the X root window, unless a test sets a grab of its own
// (a Wayland compositor's screenshot, say), and a prefix for the file's name where runs of the
// same test share the artifacts directory. Main thread.
void setScreenGrab(std::function<QImage()> grab, const QString& namePrefix = {});
// Saves the screen as <prefix>failed-<test>.png among the artifacts (`test`: "suite-name") and
// prints its path on standard error; called at the first failure of every test
// (ScreenAtFailure.cpp).
void saveScreenAtFailure(const QString& test);

// Waits until the ramps read are `kept` scaled by `factor` within `tolerance` steps; the
// failure message gives the distance read instead.
testing::AssertionResult rampsScaledBy(const DesktopSupport::Ramps& kept, double factor, int tolerance);

// The overlay of this session over the whole desktop, above a white window that stands for the
// application the user works in. The suite's SetUp calls setUpOverlay with the compositor it
// needs; a failed test leaves a screenshot (ScreenAtFailure.cpp).
class OverlayFixture : public testing::Test {
protected:
    static constexpr QRect whiteArea { 100, 100, 400, 300 };

    // Checks that a compositor runs (or not), opens the white window (focused when asked) and
    // makes the darkening and the overlay as the program does.
    void setUpOverlay(bool compositor, bool focusWhite);

    // Waits until the white window reads `grey` on every channel, all over (±2 for rounding).
    static testing::AssertionResult whiteAreaReads(int grey) { return areaReads(whiteArea, grey); }

    std::unique_ptr<DesktopSupport::ProbeWindow> white;
    std::unique_ptr<Darkening> darkening;
    std::unique_ptr<OverlayWindow> overlay;
    xcb_window_t overlayId = XCB_NONE;
};

} // namespace DesktopTest
