// Linked into every test of the test desktops, as an object of its own so that none can leave it
// out: at the first failure of each test the screen is kept among the artifacts, and its path
// printed where the test's output shows it, while the windows of the failed moment are still up
// (a fixture's TearDown comes after a test's own locals, the program among them, have gone).
#include "DesktopTest.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

class ScreenAtFailure : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override
    {
        m_saved = false;
        m_test = QStringLiteral("%1-%2").arg(QLatin1String(test.test_suite_name()), QLatin1String(test.name()));
    }
    void OnTestEnd(const testing::TestInfo&) override { m_test = QStringLiteral("outside-a-test"); }
    // Called with gtest's lock held: nothing here may ask UnitTest about the current test.
    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (m_saved || !result.failed())
            return;
        m_saved = true;
        DesktopTest::saveScreenAtFailure(m_test);
    }

    bool m_saved = false;
    QString m_test = QStringLiteral("outside-a-test");
};

// The listeners own what is appended.
const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ScreenAtFailure);
    return true;
}();

} // namespace
