#pragma once

// GoogleTest helpers over DesktopSupport for tests on the test desktop.

#include "DesktopSupport.h"
#include "OverlayWindow.h"

#include <QRect>

#include <gtest/gtest.h>

#include <memory>

namespace DesktopTest {

// Waits until every channel of every pixel of `area` reads `grey` within `tolerance`; the
// failure message gives the range read instead.
testing::AssertionResult areaReads(const QRect& area, int grey, int tolerance = 2);

// From a fixture's TearDown: when the test failed, saves the screen as
// failed-<suite>-<test>.png among the artifacts.
void saveScreenshotIfFailed();

// Waits until the ramps read are `kept` scaled by `factor` within `tolerance` steps; the
// failure message gives the distance read instead.
testing::AssertionResult rampsScaledBy(const DesktopSupport::Ramps& kept, double factor, int tolerance);

// The overlay of this session over the whole desktop, above a white window that stands for the
// application the user works in. The suite's SetUp calls setUpOverlay with the compositor it
// needs; a failed test leaves a screenshot.
class OverlayFixture : public testing::Test {
protected:
    static constexpr QRect whiteArea { 100, 100, 400, 300 };

    // Checks that a compositor runs (or not), opens the white window (focused when asked) and
    // makes the darkening and the overlay as the program does.
    void setUpOverlay(bool compositor, bool focusWhite);
    void TearDown() override { saveScreenshotIfFailed(); }

    // Waits until the white window reads `grey` on every channel, all over (±2 for rounding).
    static testing::AssertionResult whiteAreaReads(int grey) { return areaReads(whiteArea, grey); }

    std::unique_ptr<DesktopSupport::ProbeWindow> white;
    std::unique_ptr<Darkening> darkening;
    std::unique_ptr<OverlayWindow> overlay;
    xcb_window_t overlayId = XCB_NONE;
};

} // namespace DesktopTest
