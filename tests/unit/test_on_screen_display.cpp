// When the controller shows the level on screen: every level applied while the status menu is
// closed, from whichever source, but not the first level of the start, not while the menu is
// open, and not once the user has turned it off. Where the desktop's front end is on, the level
// goes to it and the program's own display stays down.
#include "ControllerHarness.h"
#include "FrontEndOnScreenDisplay.h"

#include <QCheckBox>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace {

// A hot-key step from the tenth the level snaps to: 0.1 added in double precision, narrowed.
float stepped(float tenth, double step)
{
    return static_cast<float>(static_cast<double>(tenth) + step);
}

struct OnScreen : testing::Test {
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f),
                                                     { { QStringLiteral("lastBrightness"), 1.2f } });
    FakeOnScreenDisplay& osd() { return *h.onScreenDisplay; }
    QMenu& menu() { return *h.controller->statusBarMenu; }

    void SetUp() override { h.start(); }
    void TearDown() override { menu().close(); }

    void expectLastShown(float level, int percent)
    {
        ASSERT_FALSE(osd().shown.empty());
        EXPECT_EQ(std::bit_cast<std::uint32_t>(osd().shown.back().level), std::bit_cast<std::uint32_t>(level))
            << osd().shown.back().level;
        EXPECT_EQ(osd().shown.back().percent, percent);
    }
};

TEST_F(OnScreen, everyUnseenChangeShowsTheLevelButNotTheStart)
{
    EXPECT_TRUE(osd().shown.empty()) << "the start's own level was shown";

    h.controller->hotKeyUp(nullptr);
    expectLastShown(stepped(1.2f, 0.1), 65);

    // Two notches of the wheel over the icon: two hot-key steps, each shown.
    emit h.statusBar->lastItem()->scrolled(-2);
    ASSERT_EQ(osd().shown.size(), 3u);
    expectLastShown(stepped(1.2f, -0.1), 55);

    // An outside change the watcher follows.
    h.displays->setPanel(1, 0.75f);
    h.poll();
    expectLastShown(1.75f, 88);
    EXPECT_EQ(osd().shown.size(), 4u);
}

// The kernel announces the program's own writes like anyone's, so the watcher reads back the
// start's level; that reading changes nothing and shows nothing. A real change still shows.
TEST_F(OnScreen, theWatcherReadingBackTheProgramsOwnLevelShowsNothing)
{
    h.poll();
    h.poll();
    EXPECT_TRUE(osd().shown.empty()) << "the level read back after the start was shown";

    h.displays->setPanel(1, 0.75f);
    h.poll();
    expectLastShown(1.75f, 88);
}

TEST_F(OnScreen, notWhileTheStatusMenuIsOpenWhichTakesItDown)
{
    h.controller->hotKeyUp(nullptr);
    ASSERT_TRUE(osd().isShown());
    menu().popup(QPoint(100, 100));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu().isVisible(); }));
    EXPECT_FALSE(osd().isShown()) << "opening the menu left the display up";

    const std::size_t before = osd().shown.size();
    h.controller->hotKeyUp(nullptr);
    h.drag(0.6f);
    EXPECT_EQ(osd().shown.size(), before);
}

TEST_F(OnScreen, theSettingTurnsItOffAndOnAndIsOnByDefault)
{
    h.controller->showSettings();
    auto* setting = h.controller->settingsWindow->findChild<QCheckBox*>(QStringLiteral("showLevelOnScreenCtrl"));
    ASSERT_TRUE(setting);
    EXPECT_EQ(setting->text(), QStringLiteral("Show the level on screen when it changes"));
    EXPECT_TRUE(setting->isChecked()) << "off by default";

    setting->click();
    EXPECT_FALSE(h.preferences->boolForKey(QStringLiteral("showLevelOnScreen")));
    h.controller->hotKeyDown(nullptr);
    EXPECT_TRUE(osd().shown.empty());

    setting->click();
    h.controller->hotKeyDown(nullptr);
    expectLastShown(stepped(1.1f, -0.1), 50);
    h.controller->settingsWindow->hide();
}

// The display that follows the front end, over a fake session display and a fake front end.
struct FrontEndDisplay : testing::Test {
    FakeDesktopFrontEnd frontEnd;
    FakeOnScreenDisplay* own = nullptr;
    std::unique_ptr<FrontEndOnScreenDisplay> display;
    std::vector<FakeOnScreenDisplay::Shown> sentOn;

    void SetUp() override
    {
        auto owned = std::make_unique<FakeOnScreenDisplay>();
        own = owned.get();
        display = std::make_unique<FrontEndOnScreenDisplay>(std::move(owned), frontEnd);
        QObject::connect(&frontEnd, &DesktopFrontEnd::levelShown,
                         [this](float level, int percent) { sentOn.push_back({ level, percent }); });
    }
};

TEST_F(FrontEndDisplay, theFrontEndShowsTheLevelWhileItIsOnAndTheProgramShowsNothing)
{
    // Not there, installed but off: the program's own display, nothing sent on.
    for (const DesktopFrontEnd::State state : { DesktopFrontEnd::State::Absent, DesktopFrontEnd::State::Off }) {
        frontEnd.set(state);
        display->showLevel(0.62f, 31);
        ASSERT_EQ(own->shown.size(), 1u);
        EXPECT_EQ(own->shown.back().percent, 31);
        EXPECT_TRUE(display->isShown());
        EXPECT_TRUE(sentOn.empty());
        own->shown.clear();
    }

    // It comes on while the program's own display is up: that goes at once.
    frontEnd.set(DesktopFrontEnd::State::On);
    EXPECT_FALSE(display->isShown()) << "the program's own display stayed up beside the desktop's";

    display->showLevel(1.234f, 62);
    EXPECT_TRUE(own->shown.empty()) << "the program showed its own display while the front end is on";
    EXPECT_FALSE(display->isShown());
    ASSERT_EQ(sentOn.size(), 1u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sentOn[0].level), std::bit_cast<std::uint32_t>(1.234f));
    EXPECT_EQ(sentOn[0].percent, 62);

    // It goes off again: the program's own display is back, exactly as before.
    frontEnd.set(DesktopFrontEnd::State::Off);
    display->showLevel(0.5f, 25);
    ASSERT_EQ(own->shown.size(), 1u);
    EXPECT_EQ(own->shown.back().percent, 25);
    EXPECT_EQ(sentOn.size(), 1u);
}

} // namespace
