#include "ControllerHarness.h"

#include <QDialog>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <limits>
#include <thread>

namespace {

const QString levelKey = QStringLiteral("lastBrightness");

// Start-up at `level` with the panel already where that level puts it, so the watcher's first
// reading is the same whether it comes before or after start-up's own write.
ControllerHarness& startedAt(float level, float panel)
{
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(panel), { { levelKey, level } });
    h.start();
    return h;
}

double seconds(float interval)
{
    return static_cast<double>(interval);
}

TEST(Watcher, backsOffWhileNothingChangesAndResetsAfterAChange)
{
    ControllerHarness& h = startedAt(1.5f, 0.5f);
    for (int i = 0; i < 6; ++i)
        h.poll();
    h.displays->setPanel(1, 0.75f);
    h.poll();
    h.poll();

    const std::vector<double> expected { 0.1, 0.2, 0.4, 0.8, 1.0, 1.0, 1.0, 0.1, 0.2 };
    const std::vector<double> sleeps = h.clock->sleeps();
    ASSERT_EQ(sleeps.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(sleeps[i], seconds(static_cast<float>(expected[i])), 1e-8) << "sleep " << i;
}

struct Step {
    enum Kind { Drag, Outside, Poll } kind;
    float value = 0.0f;
};
Step drag(float level) { return { Step::Drag, level }; }
Step outside(float panel) { return { Step::Outside, panel }; }
const Step poll { Step::Poll };

struct TraceCase {
    const char* name;
    float startLevel;
    float startPanel;
    std::vector<Step> steps;
    float slider;
    bool armed;
    std::vector<float> panelWrites;
    double nextSleep;
};

const TraceCase traces[] = {
    { "outsideChangeInBacklightRange", 1.5f, 0.5f, { poll, poll, poll, poll, outside(0.5625f), poll }, 1.5625f,
      false, { 0.5625f }, 0.1 },
    { "outsideChangeToZero", 1.5f, 0.5f, { outside(0.0f), poll }, 0.0f, false, { 0.0f }, 0.1 },
    { "enteringOverlayFromBacklight", 1.5f, 0.5f, { drag(0.6f), poll, poll }, 0.6f, false, { 0.0625f }, 0.2 },
    { "enteringOverlayFromZero", 0.0f, 0.0f, { drag(0.3f), poll }, 0.3f, false, { 0.0625f }, 0.1 },
    { "withinOverlay", 1.5f, 0.5f, { drag(0.6f), poll, drag(0.4f), poll, poll }, 0.4f, false,
      { 0.0625f, 0.0625f }, 0.4 },
    { "overlayToBacklightIsAdoptedWithoutMoving", 1.5f, 0.5f, { drag(0.6f), poll, drag(0.4f), poll, drag(1.4f), poll },
      1.4f, false, { 0.0625f, 0.0625f, 1.4f - 1.0f, 1.4f - 1.0f }, 0.1 },
    { "overlayToDarkMovesToZero", 1.5f, 0.5f, { drag(0.6f), poll, drag(0.005f), poll }, 0.0f, false,
      { 0.0625f, 0.0f, 0.0f }, 0.1 },
    { "armedWithoutChangeSwallowsTheNextOne", 1.0625f, 0.0625f, { drag(0.5f), poll, poll, outside(0.3f), poll }, 0.5f,
      false, { 0.0625f }, 0.1 },
    { "armedStaysArmedWhileNothingChanges", 1.0625f, 0.0625f, { drag(0.5f), poll, poll, poll }, 0.5f, true,
      { 0.0625f }, 0.8 },
    // 0.3 + 1 − 1 is 0.29999995 in single precision: the level's own write differs from the reading,
    // and the next poll, which compares with the reading it took itself, adopts it once more.
    { "outsideValueThatDoesNotComeBackExactly", 1.5f, 0.5f, { outside(0.3f), poll, poll, poll }, 1.3f, false,
      { 1.3f - 1.0f, 1.3f - 1.0f }, 0.2 },
    { "lastBitIsAChange", 1.5f, 0.5f, { outside(std::nextafter(0.5f, 1.0f)), poll }, std::nextafter(0.5f, 1.0f) + 1.0f,
      false, { std::nextafter(0.5f, 1.0f) + 1.0f - 1.0f }, 0.1 },
};

struct Traces : testing::TestWithParam<TraceCase> {};

TEST_P(Traces, followTheWorkedExample)
{
    const TraceCase& c = GetParam();
    ControllerHarness& h = startedAt(c.startLevel, c.startPanel);
    for (const Step& step : c.steps) {
        switch (step.kind) {
        case Step::Drag:
            h.drag(step.value);
            break;
        case Step::Outside:
            h.displays->setPanel(1, step.value);
            break;
        case Step::Poll:
            h.poll();
            break;
        }
    }
    EXPECT_EQ(h.slider->floatValue(), c.slider);
    EXPECT_EQ(h.controller->skipNextDaemonCheck.load(), c.armed);
    EXPECT_EQ(h.storedLevel(), c.slider);
    EXPECT_EQ(h.panelWrites(), c.panelWrites);
    EXPECT_NEAR(h.clock->sleeps().back(), seconds(static_cast<float>(c.nextSleep)), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Watcher, Traces, testing::ValuesIn(traces),
                         CaseName());

TEST(Watcher, notANumberIsAlwaysAChange)
{
    ControllerHarness& h = startedAt(1.5f, 0.5f);
    h.displays->setPanel(1, std::numeric_limits<float>::quiet_NaN());
    h.poll();
    h.poll();
    h.poll();
    // The slider holds no NaN, so the first poll re-applies the level, which writes 0.5 over the
    // NaN. The second poll reads that 0.5, a change from the NaN it saw, and adopts it: the level
    // stays. The third sees no change.
    EXPECT_EQ(h.slider->floatValue(), 1.5f);
    EXPECT_EQ(h.panelWrites(), (std::vector<float> { 0.5f, 0.5f }));
    EXPECT_NEAR(h.clock->sleeps().back(), seconds(0.2f), 1e-8);
}

TEST(Watcher, losingTheLastDisplayGoesToZeroAndItsReturnIsAdopted)
{
    ControllerHarness& h = startedAt(1.5f, 0.5f);
    h.displays->setDisplays({});
    h.poll();
    EXPECT_EQ(h.slider->floatValue(), 0.0f);
    EXPECT_EQ(h.storedLevel(), 0.0f);

    h.displays->setDisplays(ControllerHarness::onePanel(0.7f));
    h.poll();
    EXPECT_EQ(h.slider->floatValue(), 1.7f);
    // The level's own panel value: (0.7 + 1) − 1 is not 0.7 again in single precision.
    EXPECT_EQ(h.panel(), (0.7f + 1.0f) - 1.0f);
}

// The watcher finds no display answering (its file caught while another tool rewrites it, say),
// and when the main thread applies that, the display answers again with the other tool's value.
TEST(Watcher, aDisplayBackBeforeItsLossIsAppliedKeepsTheValueItCameBackWith)
{
    ControllerHarness& h = startedAt(1.5f, 0.5f);
    std::atomic<bool> handedOver { false };
    const QMetaObject::Connection seen = QObject::connect(
        h.controller, &SolvaneAppDelegate::handOverPosted, h.controller, [&handedOver] { handedOver = true; },
        Qt::DirectConnection);
    h.displays->update(1, [](FakeDisplayServices::Display& d) { d.readable = false; });
    const std::size_t sleepsBefore = h.clock->sleepCount();
    h.clock->releaseOne();
    while (!handedOver)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h.displays->update(1, [](FakeDisplayServices::Display& d) {
        d.readable = true;
        d.brightness = 0.375f;
    });
    // The main thread's own look, before it applies the loss, still finds the file mid-rewrite.
    h.displays->scriptReadings(1, { std::nullopt });
    ASSERT_TRUE(h.clock->waitForSleepCount(sleepsBefore + 1));
    QObject::disconnect(seen);
    EXPECT_EQ(h.slider->floatValue(), 0.0f);
    EXPECT_EQ(h.storedLevel(), 0.0f);
    EXPECT_EQ(h.panel(), 0.375f) << "the lowest step was written over the value the display came back with";

    h.poll();
    EXPECT_EQ(h.slider->floatValue(), 1.375f);
    EXPECT_EQ(h.panelWrites(), (std::vector<float> { 0.375f }));
}

TEST(Watcher, followsWhileTheMenuIsOpen)
{
    ControllerHarness& h = startedAt(1.5f, 0.5f);
    QMenu* menu = h.controller->statusBarMenu.get();
    menu->popup(QPoint(10, 10));
    ASSERT_TRUE(menu->isVisible());
    h.displays->setPanel(1, 0.25f);
    h.poll();
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(h.slider->floatValue(), 1.25f);
    menu->close();
}

TEST(Watcher, followsWhileAModalDialogIsOpen)
{
    ControllerHarness& h = startedAt(1.5f, 0.5f);
    QDialog dialog;
    float seenInDialog = -1.0f;
    const std::size_t sleepsBefore = h.clock->sleepCount();
    // Only the dialog's own event loop runs meanwhile: the hand-over must be served there.
    QTimer::singleShot(0, &dialog, [&] {
        h.displays->setPanel(1, 0.25f);
        h.clock->releaseOne();
        auto* check = new QTimer(&dialog);
        QObject::connect(check, &QTimer::timeout, &dialog, [&] {
            if (h.clock->sleepCount() > sleepsBefore) {
                seenInDialog = h.slider->floatValue();
                dialog.accept();
            }
        });
        check->start(1);
    });
    QTimer::singleShot(10000, &dialog, &QDialog::reject);
    EXPECT_EQ(dialog.exec(), QDialog::Accepted) << "the watcher's hand-over was not served in the dialog";
    EXPECT_EQ(seenInDialog, 1.25f);
}

} // namespace

namespace {
// The watcher reads an outside change, and before the main thread takes the hand-over the user
// moves the slider: the older reading must not undo the user's level.
TEST(Watcher, aLevelAppliedAfterTheReadingIsNotUndoneByIt)
{
    ControllerHarness& h = startedAt(1.5f, 0.5f);
    const int listsBefore = h.displays->listCalls();
    const std::size_t sleepsBefore = h.clock->sleepCount();
    h.displays->setPanel(1, 0.75f);
    h.clock->releaseOne();
    // The watcher has read the panel once it has listed the displays; its hand-over now waits for
    // this thread, which has not looked at its events.
    while (h.displays->listCalls() == listsBefore)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.drag(1.2f);
    ASSERT_TRUE(h.clock->waitForSleepCount(sleepsBefore + 1));
    EXPECT_EQ(h.slider->floatValue(), 1.2f);
    EXPECT_EQ(h.storedLevel(), 1.2f);
    // The next poll sees the panel as the user's level left it, and the level stays.
    h.poll();
    EXPECT_EQ(h.slider->floatValue(), 1.2f);
}
} // namespace

namespace {
// Displays that announce their changes, as the kernel's backlight class does: the announcement
// ends the watcher's sleep, and once announcements come the poll slows to one read in 10 s.
ControllerHarness& announcingAt(float level, float panel)
{
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(panel), { { levelKey, level } });
    h.displays->setAnnounces(true);
    h.start();
    return h;
}

// An outside change, announced: the watcher follows it without its sleep running out.
void announcedChange(ControllerHarness& h, float panel)
{
    const std::size_t sleepsBefore = h.clock->sleepCount();
    h.displays->setPanel(1, panel);
    h.displays->announce();
    ASSERT_TRUE(h.clock->waitForSleepCount(sleepsBefore + 1)) << "the announcement did not wake the watcher";
}

std::vector<double> roundedSleeps(const ControllerHarness& h)
{
    std::vector<double> sleeps = h.clock->sleeps();
    for (double& s : sleeps)
        s = std::round(s * 1000.0) / 1000.0;
    return sleeps;
}

TEST(WatcherAnnounced, anAnnouncedChangeIsFollowedAtOnceAndThePollSlowsDown)
{
    ControllerHarness& h = announcingAt(1.5f, 0.5f);
    // Before any announcement the poll backs off as without them.
    h.poll();
    h.poll();
    announcedChange(h, 0.25f);
    EXPECT_EQ(h.slider->floatValue(), 1.25f);
    EXPECT_EQ(h.storedLevel(), 1.25f);
    h.poll();
    // The third sleep was ended by the announcement; from then on, one read in 10 s.
    EXPECT_EQ(roundedSleeps(h), (std::vector<double> { 0.1, 0.2, 0.4, 10.0, 10.0 }));

    // An announcement of nothing new (our own write's, say) reads and changes nothing.
    const std::size_t writes = h.panelWrites().size();
    announcedChange(h, 0.25f);
    EXPECT_EQ(h.panelWrites().size(), writes);
    EXPECT_EQ(roundedSleeps(h).back(), 10.0);
}

TEST(WatcherAnnounced, aChangeThePollFindsUnannouncedBringsTheBackOffBackForGood)
{
    ControllerHarness& h = announcingAt(1.5f, 0.5f);
    announcedChange(h, 0.25f);
    // Firmware that moves the panel without telling the driver: only the poll can see it. It
    // waits a moment for an announcement that may trail the change, then adopts the change.
    h.displays->setPanel(1, 0.75f);
    h.poll();
    EXPECT_EQ(h.slider->floatValue(), 1.25f) << "adopted before the announcement could come";
    h.poll();
    EXPECT_EQ(h.slider->floatValue(), 1.75f);
    h.poll();
    EXPECT_EQ(roundedSleeps(h), (std::vector<double> { 0.1, 10.0, 0.1, 0.1, 0.2 }));

    // Announcements still wake the watcher, but the poll stays at its back-off.
    announcedChange(h, 0.5f);
    EXPECT_EQ(h.slider->floatValue(), 1.5f);
    h.poll();
    const std::vector<double> sleeps = roundedSleeps(h);
    EXPECT_EQ(std::vector<double>(sleeps.end() - 2, sleeps.end()), (std::vector<double> { 0.1, 0.2 }));
}

// The poll reads a change just before its announcement is handed on, and waits for it. What
// comes may announce another change as well, made after the reading.
TEST(WatcherAnnounced, anAnnouncementTrailingTheChangeKeepsThePollSlowAndALaterChangeIsFollowed)
{
    for (const float later : { 0.75f, 0.375f }) {
        ControllerHarness& h = announcingAt(1.5f, 0.5f);
        announcedChange(h, 0.25f);
        h.displays->setPanel(1, 0.75f);
        h.poll();
        const std::size_t sleepsBefore = h.clock->sleepCount();
        h.displays->setPanel(1, later);
        h.displays->announce();
        // The sleep after it ends at once and reads again; the one after that is the slow poll's.
        ASSERT_TRUE(h.clock->waitForSleepCount(sleepsBefore + 2)) << "a change announced during the wait was left";
        EXPECT_EQ(h.slider->floatValue(), later + 1.0f) << later;
        EXPECT_EQ(roundedSleeps(h), (std::vector<double> { 0.1, 10.0, 0.1, 10.0, 10.0 })) << later;
    }
}
} // namespace
