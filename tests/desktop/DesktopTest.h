#pragma once

// GoogleTest helpers over DesktopSupport for tests on the test desktop.

#include <QImage>
#include <QRect>
#include <QString>

#include <functional>

#include <gtest/gtest.h>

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

} // namespace DesktopTest
