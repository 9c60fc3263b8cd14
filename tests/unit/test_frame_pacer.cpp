// The pacing of the darkening's redraws on a clock of the test's own: the decisions follow that
// clock alone, the real timers only decide when the pacer looks again.
#include "FramePacer.h"

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct BudgetCase {
    const char* what;
    double share;
    std::vector<std::chrono::microseconds> costs;
    std::chrono::milliseconds expected;
};

void PrintTo(const BudgetCase& c, std::ostream* os)
{
    *os << c.what;
}

class BudgetSpacing : public testing::TestWithParam<BudgetCase> { };

TEST_P(BudgetSpacing, followsTheRecentRedrawsWithinAFrameAndTheLimit)
{
    const BudgetCase& c = GetParam();
    FramePacer::Budget budget(c.share);
    for (const std::chrono::microseconds cost : c.costs)
        budget.took(cost);
    EXPECT_EQ(budget.spacing(16ms, 64ms).count(), c.expected.count()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, BudgetSpacing,
    testing::Values(BudgetCase { "nothing measured yet: a frame", 0.125, {}, 16ms },
        BudgetCase { "a fast server keeps every frame", 0.125, { 1500us }, 16ms },
        BudgetCase { "a slow server gets its share", 0.125, { 4000us }, 32ms },
        BudgetCase { "the share decides", 0.25, { 4000us }, 16ms },
        BudgetCase { "a newer cost weighs a quarter", 0.125, { 4000us, 8000us }, 40ms },
        BudgetCase { "a server that got faster gets more redraws", 0.125, { 4000us, 1000us, 1000us, 1000us }, 18ms },
        BudgetCase { "never less than one redraw within the limit", 0.125, { 30000us }, 64ms }));

// A pacer on the test's clock whose redraws end when the clock reaches `finishedAt`.
struct PacedWindow {
    std::chrono::steady_clock::time_point now {};
    // The display server's time spent, as the server tells it.
    std::chrono::nanoseconds serverSpent {};
    std::chrono::steady_clock::time_point finishedAt {};
    int value = 0;
    std::vector<int> drawn;
    std::vector<std::chrono::milliseconds> drawnAt;
    FramePacer pacer { [this] {
                          drawn.push_back(value);
                          drawnAt.push_back(
                              std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()));
                          pacer.awaitFinish([this] { return now >= finishedAt; });
                          return true;
                      },
        [] { return 16ms; }, 64ms, [this] { return now; } };

    void advanceTo(std::chrono::milliseconds at) { now = std::chrono::steady_clock::time_point(at); }
    void change(int to)
    {
        value = to;
        pacer.request();
    }
    // Lets the pacer look at the clock, with its timers of a millisecond or more.
    static void lookAgain() { QTest::qWait(30); }
    // Whether a second redraw comes while the clock stands still, within a few seconds.
    bool drawnTwice()
    {
        for (int look = 0; look < 5000 && drawn.size() < 2; ++look)
            QTest::qWait(1);
        return drawn.size() == 2;
    }
};

TEST(FramePacerBudget, aSlowRedrawSpacesTheNextOutAndTheLastChangeIsDrawn)
{
    PacedWindow window;
    window.pacer.limitServerShare(0.125);
    window.advanceTo(1000ms);
    window.finishedAt = window.now + 5ms;
    window.change(1);
    ASSERT_EQ(window.drawn, std::vector<int>({ 1 })) << "a change after a still screen waits for nothing";

    // The server answers 5 ms after the redraw: the next one comes no sooner than 40 ms after it,
    // though the change comes later and the pacer learns of the answer without one.
    window.advanceTo(1005ms);
    window.lookAgain();
    window.advanceTo(1020ms);
    window.change(2);
    window.change(3);
    window.advanceTo(1039ms);
    window.lookAgain();
    EXPECT_EQ(window.drawn, std::vector<int>({ 1 })) << "redrawn before the budget allowed";
    window.finishedAt = std::chrono::steady_clock::time_point(2000ms);
    window.advanceTo(1040ms);
    ASSERT_TRUE(window.drawnTwice()) << "the change waiting was never drawn";
    EXPECT_EQ(window.drawn.back(), 3) << "the newest change is the one drawn";
    EXPECT_EQ(window.drawnAt.back().count(), 1040);
}

// Where the server tells its time, what a redraw cost is that time, not the time that passed: a
// server that waits for the screen's refresh before its picture is not kept from redrawing.
TEST(FramePacerBudget, theServersTimeDecidesWhereItIsTold)
{
    struct Case {
        std::chrono::nanoseconds spentOnRedraw;
        std::chrono::milliseconds next;
    };
    for (const Case c : { Case { 1ms, 1016ms }, Case { 5ms, 1040ms } }) {
        SCOPED_TRACE(c.spentOnRedraw.count());
        PacedWindow window;
        window.pacer.limitServerShare(0.125, [&window] { return std::optional(window.serverSpent); });
        window.advanceTo(1000ms);
        window.finishedAt = window.now + 12ms;
        window.change(1);
        window.serverSpent += c.spentOnRedraw;
        window.advanceTo(1012ms);
        window.lookAgain();
        window.change(2);
        window.finishedAt = std::chrono::steady_clock::time_point(2000ms);
        window.advanceTo(c.next - 1ms);
        window.lookAgain();
        EXPECT_EQ(window.drawn.size(), 1u) << "redrawn before the budget allowed";
        window.advanceTo(c.next);
        ASSERT_TRUE(window.drawnTwice()) << "the change waiting was never drawn";
    }
}

TEST(FramePacerBudget, aChangeWaitsForTheServerToAnswerTheRedrawBefore)
{
    for (const bool budget : { false, true }) {
        PacedWindow window;
        if (budget)
            window.pacer.limitServerShare(0.125);
        window.advanceTo(1000ms);
        window.finishedAt = std::chrono::steady_clock::time_point(1050ms);
        window.change(1);
        window.change(2);
        window.advanceTo(1049ms);
        window.lookAgain();
        EXPECT_EQ(window.drawn, std::vector<int>({ 1 })) << "drawn over an unfinished redraw, budget " << budget;
        // The budget then holds the next redraw to its limit after the long one.
        window.advanceTo(budget ? 1064ms : 1050ms);
        ASSERT_TRUE(window.drawnTwice()) << "the change waiting was never drawn";
        EXPECT_EQ(window.drawn.back(), 2);
    }
}

TEST(FramePacerBudget, aServerThatNeverAnswersStillGetsTheChangeAfterTheLimit)
{
    PacedWindow window;
    window.pacer.limitServerShare(0.125);
    window.advanceTo(1000ms);
    window.finishedAt = std::chrono::steady_clock::time_point::max();
    window.change(1);
    window.change(2);
    window.advanceTo(1063ms);
    window.lookAgain();
    EXPECT_EQ(window.drawn.size(), 1u);
    window.advanceTo(1064ms);
    ASSERT_TRUE(window.drawnTwice()) << "the change waiting was never drawn";
    EXPECT_EQ(window.drawn.back(), 2);
}

} // namespace
