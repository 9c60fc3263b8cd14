#pragma once

// GoogleTest helpers over DesktopSupport for tests on the test desktop.

#include <QRect>

#include <gtest/gtest.h>

namespace DesktopTest {

// Waits until every channel of every pixel of `area` reads `grey` within `tolerance`; the
// failure message gives the range read instead.
testing::AssertionResult areaReads(const QRect& area, int grey, int tolerance = 2);

// From a fixture's TearDown: when the test failed, saves the screen as
// failed-<suite>-<test>.png among the artifacts.
void saveScreenshotIfFailed();

} // namespace DesktopTest
