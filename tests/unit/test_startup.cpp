/*
 * Runs the program's start-up against the fakes of ControllerHarness and checks what it leaves
 * behind: the slider and stored level, the panel writes, the overlay's opacity and frame, the
 * status item, the hide call and the watcher thread. A test prepares the stored preferences, panel
 * readings or screens first, since start-up is what consumes them, and then sets it off through
 * awakeFromNib() or the harness's start(). The tables cover the choice of the first level and the
 * overlay's geometry; the single tests cover the order of steps and the objects made once.
 */
#include "ControllerHarness.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Displays = std::vector<FakeDisplayServices::Display>;

const QString restoreKey = QStringLiteral("restoreBrightness");
const QString levelKey = QStringLiteral("lastBrightness");

// One start-up: the displays and stored preferences it finds, then the state it must leave.
// `level` is expected both on the slider and in the store, `panelWrites` is the complete list of
// writes in order, and `armed` is the expected skipNextDaemonCheck.
struct StartCase {
    const char* name;
    Displays displays;
    QVariantMap stored;
    float level;
    std::vector<float> panelWrites;
    bool overlayShown;
    float opacity;
    bool armed;
};

// Levels above 1.0 drive the panel at level − 1, so 1.5 writes 0.5 and leaves the overlay hidden.
// In the overlay range the panel goes to 0.0625 and the overlay darkens: level 0.5 gives 0.9 × (1
// − 0.5) = 0.45. At 0.005 and at 0 the panel itself is at 0, and the overlay is shown but clear.
const StartCase startCases[] = {
    { "firstRunRestoresTwo", ControllerHarness::onePanel(0.3f), {}, 2.0f, { 1.0f }, false, 0.0f, false },
    { "noRestoreTakesPanelPlusOne", ControllerHarness::onePanel(0.5f), { { restoreKey, false } }, 1.5f, { 0.5f },
      false, 0.0f, false },
    { "noRestorePanelAtZero", ControllerHarness::onePanel(0.0f), { { restoreKey, false } }, 0.0f, { 0.0f }, true,
      0.0f, false },
    { "noRestoreNoDisplay", {}, { { restoreKey, false } }, 0.0f, {}, true, 0.0f, false },
    { "restoreHalf", ControllerHarness::onePanel(0.8f), { { levelKey, 0.5f } }, 0.5f, { 0.0625f }, true, 0.45f,
      true },
    { "restoreDark", ControllerHarness::onePanel(0.8f), { { levelKey, 0.005f } }, 0.005f, { 0.0f }, true, 0.0f,
      false },
    // A damaged stored level falls back to the registered one; one out of range is limited.
    { "storedNotANumber", ControllerHarness::onePanel(0.8f), { { levelKey, QStringLiteral("nan") } }, 2.0f,
      { 1.0f }, false, 0.0f, false },
    { "storedInfinite", ControllerHarness::onePanel(0.8f), { { levelKey, QStringLiteral("inf") } }, 2.0f,
      { 1.0f }, false, 0.0f, false },
    { "storedGarbage", ControllerHarness::onePanel(0.8f), { { levelKey, QStringLiteral("bright") } }, 2.0f,
      { 1.0f }, false, 0.0f, false },
    { "storedTooHigh", ControllerHarness::onePanel(0.8f), { { levelKey, 7.5 } }, 2.0f, { 1.0f }, false, 0.0f,
      false },
    { "storedNegative", ControllerHarness::onePanel(0.8f), { { levelKey, -1 } }, 0.0f, { 0.0f }, true, 0.0f,
      false },
};

struct StartTable : testing::TestWithParam<StartCase> {};

TEST_P(StartTable, choosesAndAppliesTheFirstLevel)
{
    const StartCase& c = GetParam();
    ControllerHarness& h = ControllerHarness::create(c.displays, c.stored);
    h.menu->awakeFromNib();

    EXPECT_EQ(h.slider->floatValue(), c.level);
    EXPECT_EQ(h.panelWrites(), c.panelWrites);
    ASSERT_TRUE(h.controller->window);
    EXPECT_EQ(h.controller->window->isOverlayVisible(), c.overlayShown);
    EXPECT_FLOAT_EQ(h.controller->window->layerOpacity(), c.opacity);
    EXPECT_EQ(h.controller->skipNextDaemonCheck.load(), c.armed);
    // The level chosen is stored again, so a damaged or out-of-range entry is replaced: a stored
    // 7.5 reads back as 2.0.
    EXPECT_EQ(h.storedLevel(), c.level);
}

INSTANTIATE_TEST_SUITE_P(Startup, StartTable, testing::ValuesIn(startCases),
                         CaseName());

// With restoring off, a first reading of zero gives level 0 whatever the second says; otherwise
// the level is the second reading plus 1. So 0.5 then 0.25 gives 1.25, and 0.3 then 0 gives 1.0,
// not 0.
struct TwoReadingsCase {
    const char* name;
    float firstReading;
    float secondReading;
    float level;
};

// The zero test and the level come from two separate readings of the panel.
const TwoReadingsCase twoReadingsCases[] = {
    { "levelFromTheSecondReading", 0.5f, 0.25f, 1.25f },
    { "zeroTestFromTheFirstReading", 0.0f, 0.7f, 0.0f },
    { "secondReadingZeroGivesOne", 0.3f, 0.0f, 1.0f },
};

struct TwoReadings : testing::TestWithParam<TwoReadingsCase> {};

TEST_P(TwoReadings, restoreFalseReadsThePanelTwice)
{
    const TwoReadingsCase& c = GetParam();
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.9f), { { restoreKey, false } });
    // The scripted values differ from the panel's own 0.9, so a level taken from the panel's real
    // value would show up as 1.9.
    h.displays->scriptReadings(1, { c.firstReading, c.secondReading });
    h.menu->awakeFromNib();
    EXPECT_EQ(h.slider->floatValue(), c.level);
}

INSTANTIATE_TEST_SUITE_P(Startup, TwoReadings, testing::ValuesIn(twoReadingsCases), CaseName());

TEST(Startup, statusItemGetsIconAndMenu)
{
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f));
    h.menu->awakeFromNib();
    FakeStatusItem* item = h.statusBar->lastItem();
    // Stops the test here, as the checks below dereference the item.
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(h.statusBar->itemsMade(), 1);
    EXPECT_EQ(h.statusBar->lastLength(), StatusBar::squareLength);
    EXPECT_TRUE(item->highlightMode());
    EXPECT_FALSE(item->image().isNull());
    EXPECT_EQ(item->imageSize(), QSize(16, 16));
    EXPECT_EQ(item->menu(), h.controller->statusBarMenu.get());
    EXPECT_TRUE(item->menu()->actions().size() >= 1);
}

struct FrameCase {
    const char* name;
    std::optional<QRectF> mainScreen;
    QList<QRectF> screens;
    QRectF overlay;
};

// The expected frame is the bounding box of the screens. In "secondAbove" it runs from y = −80 to
// y = 60, hence the height of 140. The zero-width screen at (500, 500) must not stretch the box,
// and a missing main screen changes nothing while others are listed.
const FrameCase frameCases[] = {
    { "sideBySide", QRectF(0, 0, 100, 60), { QRectF(0, 0, 100, 60), QRectF(100, 0, 200, 80) }, QRectF(0, 0, 300, 80) },
    { "secondAbove", QRectF(0, 0, 100, 60), { QRectF(0, 0, 100, 60), QRectF(0, -80, 200, 80) },
      QRectF(0, -80, 200, 140) },
    { "noMainScreen", std::nullopt, { QRectF(0, 0, 100, 60), QRectF(100, 0, 200, 80) }, QRectF(0, 0, 300, 80) },
    { "emptyScreenIgnored", QRectF(10, 10, 100, 60), { QRectF(10, 10, 100, 60), QRectF(500, 500, 0, 40) },
      QRectF(10, 10, 100, 60) },
    { "noScreenAtAll", std::nullopt, {}, QRectF() },
};

struct FrameTable : testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, overlayCoversTheUnionOfAllScreens)
{
    const FrameCase& c = GetParam();
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f));
    h.screens->mainFrame = c.mainScreen;
    h.screens->frames = c.screens;
    h.menu->awakeFromNib();
    // A window is expected even with no screen at all; its geometry is then empty.
    ASSERT_TRUE(h.controller->window);
    EXPECT_EQ(QRectF(h.controller->window->geometry()), c.overlay);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameTable, testing::ValuesIn(frameCases),
                         CaseName());

TEST(Startup, hidesTheApplicationOnceAndTheOverlayIsFrontAfterwards)
{
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f), { { levelKey, 0.5f } });
    // Starts as true so that the check below also fails if no Hide call reaches the observer.
    bool overlayFrontAtHide = true;
    h.application->observer = [&](FakeApplicationServices::Call call) {
        if (call == FakeApplicationServices::Call::Hide)
            overlayFrontAtHide = h.controller->window && h.controller->window->isOverlayVisible();
    };
    h.menu->awakeFromNib();
    // The observer captures a local of this test by reference, so it is detached as soon as
    // start-up is over.
    h.application->observer = nullptr;
    EXPECT_EQ(h.application->calls, std::vector { FakeApplicationServices::Call::Hide });
    // Hidden before the overlay is ordered front, so hiding never takes the overlay down.
    EXPECT_FALSE(overlayFrontAtHide);
    EXPECT_TRUE(h.controller->window->isOverlayVisible());
}

// The darkening gets the screens' frame while clear, is ordered front once, and then gets the
// first level's opacity.
TEST(Startup, givesTheDarkeningTheFrameClearThenOrdersItFront)
{
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f), { { levelKey, 0.5f } });
    h.start();
    std::vector<std::pair<FakeDarkening::Kind, float>> calls;
    for (const FakeDarkening::Call& call : h.darkening->calls) {
        calls.emplace_back(call.kind, call.value);
        if (call.kind == FakeDarkening::Kind::frame) {
            EXPECT_EQ(call.rect, QRectF(0, 0, 1280, 800));
        }
    }
    using Kind = FakeDarkening::Kind;
    // The whole sequence is compared, so a second show or an extra opacity call fails too. The
    // last value is 0.9 × (1 − 0.5) for the stored level 0.5.
    const std::vector<std::pair<Kind, float>> wanted { { Kind::opacity, 0.0f }, { Kind::frame, 0.0f },
        { Kind::show, 0.0f }, { Kind::opacity, 0.45f } };
    EXPECT_EQ(calls, wanted);
}

} // namespace

namespace {
// Linux lists each thread of the process as a folder under /proc/self/task, with its name in
// `comm`. A thread that ends between the listing and the open is skipped, and trimming removes the
// newline that ends the name.
std::vector<QString> threadNames()
{
    std::vector<QString> names;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly))
            names.push_back(QString::fromUtf8(comm.readAll()).trimmed());
    }
    return names;
}

TEST(Startup, theWatcherThreadCarriesItsName)
{
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f));
    h.start();
    const std::vector<QString> names = threadNames();
    // Linux keeps at most 15 characters of a thread name, and "brightness-poll" has exactly 15: a
    // longer name could not be found here in full.
    EXPECT_NE(std::find(names.begin(), names.end(), QStringLiteral("brightness-poll")), names.end())
        << names.size() << " threads, none named for the watcher";
}
} // namespace
