#include "DesktopTest.h"

#include <cstdio>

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
    const QString kept = DesktopSupport::saveArtifact(DesktopSupport::grabRoot(),
                                 QStringLiteral("failed-%1-%2")
                                     .arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()))
                                     .replace(QLatin1Char('/'), QLatin1Char('-')));
    // Where CI's output shows it.
    if (!kept.isEmpty())
        std::fprintf(stderr, "the screen at the failure: %s\n", qPrintable(kept));
}

} // namespace DesktopTest
