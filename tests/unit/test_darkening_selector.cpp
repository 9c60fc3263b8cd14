// The darkening of an X session handed between the translucent window and the gamma ramps as
// compositors come, go and take their time to redirect: which way is on screen after each step,
// and in which order the ways came up and went down (never a bright moment without need, never
// the window before the windows are redirected).

#include "DarkeningSelector.h"

#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A way to darken that writes what changes the screen into a log shared with the other way.
class LoggedWay final : public Darkening {
public:
    LoggedWay(std::string name, Way way, std::vector<std::string>& log)
        : m_name(std::move(name))
        , m_way(way)
        , m_log(log)
    {
    }
    void setFrame(const QRectF&) override { }
    void show() override
    {
        if (m_way == Way::none)
            return;
        m_log.push_back(m_name + " up at " + QString::number(static_cast<double>(m_opacity)).toStdString());
        m_shown = true;
    }
    void hide() override
    {
        if (m_shown)
            m_log.push_back(m_name + " down");
        m_shown = false;
    }
    bool isShown() const override { return m_shown; }
    void setOpacity(float opacity) override { m_opacity = opacity; }
    float opacity() const override { return m_opacity; }
    void setScreenOpacity(const QString& screen, std::optional<float> opacity) override
    {
        screens[screen] = opacity;
    }
    bool darkensScreensApart() const override { return apart; }
    Way way() const override { return m_way; }

    bool apart = false;
    std::map<QString, std::optional<float>> screens;

private:
    std::string m_name;
    Way m_way;
    std::vector<std::string>& m_log;
    float m_opacity = 0.0f;
    bool m_shown = false;
};

class FakeCompositorWatch final : public CompositorWatch {
public:
    bool compositorRuns() override { return runs; }
    bool windowsRedirected() override { return redirected; }
    void onCompositorChanged(std::function<void()> handler) override { changed = std::move(handler); }

    bool runs = false;
    bool redirected = false;
    std::function<void()> changed;
};

enum class Step {
    show,
    hide,
    compositorStarts,     // takes its selection, not redirecting yet
    compositorRedirects,  // then waits until the selector has had its look
    compositorExits,
    waitPastSettleLimit,
    waitForHandOver,      // until the ramps are written back under the window
};

struct HandOverCase {
    const char* name;
    bool compositorAtStart;
    bool rampsAvailable;
    std::vector<Step> steps;
    std::vector<std::string> log;
    Darkening::Way wayAtEnd;
    bool shownAtEnd;
};

void PrintTo(const HandOverCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr DarkeningSelector::Timing timing { 2ms, 300ms, 30ms };

const HandOverCase handOverCases[] = {
    { "noCompositorDarkensTheRamps", false, true, { Step::show }, { "gamma up at 0.5" }, Darkening::Way::gammaRamps,
        true },
    { "aRedirectingCompositorGetsTheWindow", true, true, { Step::show }, { "window up at 0.5" },
        Darkening::Way::window, true },
    { "aCompositorThatComesTakesOverOnceItRedirects", false, true,
        { Step::show, Step::compositorStarts, Step::compositorRedirects, Step::waitForHandOver },
        { "gamma up at 0.5", "window up at 0.5", "gamma down" }, Darkening::Way::window, true },
    { "aCompositorThatGoesHandsBackWindowFirst", true, true, { Step::show, Step::compositorExits },
        { "window up at 0.5", "window down", "gamma up at 0.5" }, Darkening::Way::gammaRamps, true },
    { "comesAndGoesBeforeItRedirects", false, true,
        { Step::show, Step::compositorStarts, Step::compositorExits, Step::waitPastSettleLimit },
        { "gamma up at 0.5", "gamma up at 0.5" }, Darkening::Way::gammaRamps, true },
    { "neverRedirectsTheRampsStay", false, true,
        { Step::show, Step::compositorStarts, Step::waitPastSettleLimit }, { "gamma up at 0.5" },
        Darkening::Way::gammaRamps, true },
    { "neverRedirectsWithoutRampsTheWindowComesAfterTheLimit", false, false,
        { Step::show, Step::compositorStarts, Step::waitPastSettleLimit }, { "window up at 0.5" },
        Darkening::Way::window, true },
    { "hiddenWhileWaitingNothingComesUp", false, true,
        { Step::show, Step::compositorStarts, Step::hide, Step::compositorRedirects, Step::waitPastSettleLimit },
        { "gamma up at 0.5", "gamma down" }, Darkening::Way::window, false },
    { "aCompositorWhileHiddenShowsNothing", false, true,
        { Step::compositorStarts, Step::compositorRedirects, Step::compositorExits }, {},
        Darkening::Way::gammaRamps, false },
    { "neitherWayCannotDarken", false, false, { Step::show }, {}, Darkening::Way::none, false },
};

class HandOver : public testing::TestWithParam<HandOverCase> {};

TEST_P(HandOver, showsTheWayTheSessionCanBlend)
{
    const HandOverCase& c = GetParam();
    std::vector<std::string> log;
    auto watch = std::make_unique<FakeCompositorWatch>();
    FakeCompositorWatch& compositor = *watch;
    compositor.runs = compositor.redirected = c.compositorAtStart;
    auto window = std::make_unique<LoggedWay>("window", Darkening::Way::window, log);
    const LoggedWay& windowWay = *window;
    auto gamma = std::make_unique<LoggedWay>(
        "gamma", c.rampsAvailable ? Darkening::Way::gammaRamps : Darkening::Way::none, log);
    const LoggedWay& gammaWay = *gamma;
    DarkeningSelector selector(std::move(watch), std::move(window), std::move(gamma), timing);
    selector.setOpacity(0.5f);

    for (const Step step : c.steps) {
        switch (step) {
        case Step::show:
            selector.show();
            break;
        case Step::hide:
            selector.hide();
            break;
        case Step::compositorStarts:
            compositor.runs = true;
            compositor.changed();
            // Until it redirects, the window would be drawn opaque black: it must not come up.
            QTest::qWait(20);
            EXPECT_FALSE(windowWay.isShown()) << "the window came up before the compositor redirected";
            break;
        case Step::compositorRedirects:
            compositor.redirected = true;
            QTest::qWait(20);
            break;
        case Step::compositorExits:
            compositor.runs = compositor.redirected = false;
            compositor.changed();
            break;
        case Step::waitPastSettleLimit:
            QTest::qWait(static_cast<int>(2 * timing.settleLimit.count()));
            break;
        case Step::waitForHandOver:
            EXPECT_TRUE(QTest::qWaitFor([&] { return !gammaWay.isShown(); }, 5000)) << "the ramps stayed dark";
            break;
        }
    }
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(selector.way(), c.wayAtEnd);
    EXPECT_EQ(selector.isShown(), c.shownAtEnd);
}

INSTANTIATE_TEST_SUITE_P(Table, HandOver, testing::ValuesIn(handOverCases),
    [](const testing::TestParamInfo<HandOverCase>& param) { return std::string(param.param.name); });

// A selector over a window and the ramps, with no compositor at first.
struct SelectorOverTwoWays {
    std::vector<std::string> log;
    std::unique_ptr<FakeCompositorWatch> watchMade = std::make_unique<FakeCompositorWatch>();
    std::unique_ptr<LoggedWay> windowMade = std::make_unique<LoggedWay>("window", Darkening::Way::window, log);
    std::unique_ptr<LoggedWay> gammaMade = std::make_unique<LoggedWay>("gamma", Darkening::Way::gammaRamps, log);
    FakeCompositorWatch& compositor = *watchMade;
    LoggedWay& window = *windowMade;
    LoggedWay& gamma = *gammaMade;
    DarkeningSelector selector { std::move(watchMade), std::move(windowMade), std::move(gammaMade), timing };
};

// While the ramps are handed over to a window just mapped, only the window follows the level:
// the ramps go back to the user's once the compositor has drawn it.
TEST(HandOverOpacity, followsTheWayOnScreen)
{
    SelectorOverTwoWays ways;
    FakeCompositorWatch& compositor = ways.compositor;
    const LoggedWay& windowWay = ways.window;
    LoggedWay& gammaWay = ways.gamma;
    DarkeningSelector& selector = ways.selector;
    selector.setOpacity(0.5f);
    selector.show();
    selector.setOpacity(0.25f);
    EXPECT_EQ(gammaWay.opacity(), 0.25f);
    compositor.runs = compositor.redirected = true;
    compositor.changed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowWay.isShown(); }, 5000));
    EXPECT_EQ(windowWay.opacity(), 0.25f) << "the window came up at an older opacity";
    selector.setOpacity(0.75f);
    EXPECT_EQ(windowWay.opacity(), 0.75f);
    EXPECT_EQ(gammaWay.opacity(), 0.25f) << "the ramps on their way back were darkened again";
}

// Whether screens are darkened apart is the way's on screen; both ways keep the screens'
// opacities, so that the other one has them when it takes over.
TEST(HandOverScreens, followTheWayOnScreen)
{
    SelectorOverTwoWays ways;
    auto& selector = ways.selector;
    ways.gamma.apart = true;
    selector.show();
    EXPECT_TRUE(selector.darkensScreensApart());
    selector.setScreenOpacity(QStringLiteral("DP-3"), 0.4f);
    EXPECT_EQ(ways.gamma.screens.at(QStringLiteral("DP-3")), 0.4f);
    EXPECT_EQ(ways.window.screens.at(QStringLiteral("DP-3")), 0.4f);
    ways.compositor.runs = ways.compositor.redirected = true;
    ways.compositor.changed();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ways.window.isShown(); }, 5000));
    EXPECT_FALSE(selector.darkensScreensApart()) << "the way on screen now (this window) darkens every screen alike";
    selector.setScreenOpacity(QStringLiteral("DP-3"), std::nullopt);
    EXPECT_EQ(ways.gamma.screens.at(QStringLiteral("DP-3")), std::nullopt);
    EXPECT_EQ(ways.window.screens.at(QStringLiteral("DP-3")), std::nullopt);
}

} // namespace
