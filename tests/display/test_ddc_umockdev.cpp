// The real libddcutil against fake monitors on fake I2C buses (FakeI2cMonitors), through the
// monitors' display services and their worker, as the program drives them. Runs only under
// umockdev-wrapper (see CMakeLists.txt).
#include "DdcDisplayServices.h"
#include "FakeDdcBackend.h"
#include "FakeI2cMonitors.h"
#include "LibddcutilBackend.h"
#include "PanelBrightness.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Id = DisplayServices::DisplayId;
using Monitor = FakeI2cMonitors::Monitor;

// The panel brightness a level gives every answering display.
float panelFor(float level)
{
    // The comparison is in double: 0.01f widens to slightly less than 0.01, so a level of exactly
    // 0.01f still gives 0. Above that, levels up to 1 share the floor of 0.0625, and higher ones
    // give the part above 1, as 1.37 gives 0.37.
    if (0.01 >= static_cast<double>(level))
        return 0.0f;
    if (1.0f >= level)
        return 0.0625f;
    return -1.0f + level;
}

// Generous: a loaded machine, and libddcutil's own retries of damaged replies.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping, and one that comes true during the last sleep still counts.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Monitor fakeMonitor(const std::string& serial, std::uint16_t value = 100)
{
    Monitor m;
    m.serial = serial;
    m.value = value;
    return m;
}

class DdcUmockdevTest : public testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test's body, so without a preload no test
    // goes on to start the services.
    void SetUp() override { ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr) << "run under umockdev-wrapper"; }

    // Kept out of SetUp so that a test can plug in its monitors first and have them present at the
    // first detection.
    void start()
    {
        services = std::make_unique<DdcDisplayServices>(std::make_unique<LibddcutilBackend>("/sys"),
                                                        DdcDisplayServices::Threading::Worker, DdcDisplayServices::Now {},
                                                        [this](const std::string& line) {
                                                            // The worker may report while the test's thread
                                                            // reads the lines, so both sides take this lock.
                                                            std::lock_guard lock(m_saidMutex);
                                                            m_said.push_back(line);
                                                        });
    }

    std::vector<Id> listed()
    {
        Id ids[16] {};
        std::uint32_t count = 0;
        EXPECT_TRUE(services->activeDisplayList(16, ids, &count));
        return {ids, ids + count};
    }

    bool waitForListed(std::size_t count)
    {
        // Detection goes on after start() returns, so tests wait here before they use a display.
        return waitFor([&] { return listed().size() == count; });
    }

    Id idOf(const std::string& serial) { return monitorId(*services, serial); }

    std::vector<std::string> said()
    {
        std::lock_guard lock(m_saidMutex);
        // Returns a copy made under the lock, which a caller can walk while more lines arrive.
        return m_said;
    }

    FakeI2cMonitors fake;
    std::unique_ptr<DdcDisplayServices> services;

private:
    std::mutex m_saidMutex;
    std::vector<std::string> m_said;
};

TEST_F(DdcUmockdevTest, TheLevelsReachTheMonitorAsItsBrightness)
{
    fake.add(3, fakeMonitor("A1", 30));
    start();
    ASSERT_TRUE(waitForListed(1));
    const auto states = services->monitors();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].identity, (DdcIdentity {"DEL", 0x4123, "A1", {}}));
    EXPECT_EQ(states[0].model, "FAKE U2720Q");
    EXPECT_EQ(states[0].connector, "card0-DP-3");
    // Its EDID, by which the desktop's screen that shows it is found.
    DisplayServices::Description description;
    ASSERT_TRUE(services->describeDisplay(states[0].id, &description));
    EXPECT_EQ(description.edid, FakeI2cMonitors::edidOf(fakeMonitor("A1", 30)));
    // A monitor first seen is read.
    float reading = 0.0f;
    ASSERT_TRUE(services->readBrightness(states[0].id, &reading));
    // The monitor holds 30 of 100, so the reading is the fraction 0.3.
    EXPECT_FLOAT_EQ(reading, 0.3f);

    PanelBrightness panel(*services);
    // Values are percent of the fake's maximum: 1.5 gives 0.5 and so 50, while 0.5 gives the floor
    // 0.0625, or 6.25, stored as 6. The order matters: 0.005 leaves the monitor at 0 just before
    // 1.0000001 asks for a fraction that also rounds to 0.
    const struct {
        float level;
        std::uint16_t value;
    } cases[] = {{1.5f, 50}, {2.0f, 100}, {0.5f, 6}, {0.005f, 0}, {1.0000001f, 0}, {1.25f, 25}};
    for (const auto& c : cases) {
        EXPECT_EQ(panel.setBrightness(panelFor(c.level)), PanelBrightness::WriteOutcome::Written);
        // Each value must arrive before the next is asked for. Requests made in quick succession
        // may be merged, and the exact list of writes checked below would then lack some.
        EXPECT_TRUE(waitFor([&] { return fake.monitor(3).value == c.value; }))
            << "level " << c.level << ": the monitor holds " << fake.monitor(3).value << ", not " << c.value;
    }
    // 1.0000001 asked for the 0 the monitor already held: not written.
    EXPECT_EQ(fake.writes(3), (std::vector<std::uint16_t> {50, 100, 6, 0, 25}));
    // The message is evaluated only when the check fails, so front() isn't called on an empty
    // list.
    EXPECT_TRUE(said().empty()) << said().front();
}

TEST_F(DdcUmockdevTest, AStormOfChangesEndsAtTheLastValueWithFewWrites)
{
    fake.add(3, fakeMonitor("A1", 100));
    start();
    ASSERT_TRUE(waitForListed(1));
    PanelBrightness panel(*services);
    QElapsedTimer storm;
    storm.start();
    // Three sweeps from 100 down to 1, each jumping back up, with a last step at 100. The 301
    // pauses of 3 ms make the storm last at least 0.9 s.
    for (int i = 0; i <= 300; ++i) {
        panel.setBrightness(panelFor(2.0f - static_cast<float>(i % 100) / 100.0f));
        std::this_thread::sleep_for(3ms);
    }
    panel.setBrightness(panelFor(1.37f));
    // Taken before the waits below, which would otherwise lengthen the time and loosen the limit
    // on writes.
    const auto seconds = static_cast<double>(storm.elapsed()) / 1000.0;
    ASSERT_TRUE(waitFor([&] { return fake.monitor(3).value == 37; })) << fake.monitor(3).value;
    // Longer than two of the 500 ms spans between writes, so a leftover request would have shown
    // by now.
    std::this_thread::sleep_for(1200ms); // nothing older comes after it
    EXPECT_EQ(fake.monitor(3).value, 37);
    const auto writes = fake.writes(3);
    EXPECT_EQ(writes.back(), 37);
    // One write per 500 ms of the storm, the first and the last.
    EXPECT_LE(static_cast<double>(writes.size()), seconds * 2.0 + 2.0) << writes.size() << " writes in " << seconds << " s";
}

TEST_F(DdcUmockdevTest, DamagedNullAndSlowRepliesAreSurvived)
{
    Monitor flaky = fakeMonitor("A1", 100);
    flaky.delayMs = 40;
    fake.add(3, flaky);
    start();
    ASSERT_TRUE(waitForListed(1));
    // Null messages and wrong checksums now and then: the library asks again.
    fake.update(3, [](Monitor& m) { m.glitches = 4; });
    PanelBrightness panel(*services);
    panel.setBrightness(panelFor(1.8f));
    EXPECT_TRUE(waitFor([&] { return fake.monitor(3).value == 80; })) << fake.monitor(3).value;
    panel.setBrightness(panelFor(1.2f));
    EXPECT_TRUE(waitFor([&] { return fake.monitor(3).value == 20; })) << fake.monitor(3).value;
    // Passing damage must not cost the monitor its place in the list.
    EXPECT_EQ(listed().size(), 1u);
}

TEST_F(DdcUmockdevTest, MonitorsThatCannotBeDrivenAreLeftOutWithTheirReason)
{
    const struct {
        int bus;
        FakeI2cMonitors::Answer answer;
        const char* reason;
    } cases[] = {
        {5, FakeI2cMonitors::Answer::NullMessages, "null messages"},
        {6, FakeI2cMonitors::Answer::BadChecksum, "damaged"},
        {7, FakeI2cMonitors::Answer::MaximumZero, "maximum brightness of 0"},
        {8, FakeI2cMonitors::Answer::NoBrightness, "does not support brightness"},
    };
    fake.add(3, fakeMonitor("GOOD"));
    for (const auto& c : cases) {
        Monitor m = fakeMonitor("BAD" + std::to_string(c.bus));
        m.answer = c.answer;
        fake.add(c.bus, m);
    }
    start();
    // Waiting for the four reports comes first: a list of one could also be seen while the bad
    // monitors are still being probed.
    ASSERT_TRUE(waitFor([&] { return said().size() >= 4; })) << said().size();
    ASSERT_TRUE(waitForListed(1));
    EXPECT_EQ(listed(), std::vector<Id> {idOf("GOOD")});
    // One snapshot for the whole search, since begin() and end() must come from the same vector.
    const auto lines = said();
    for (const auto& c : cases) {
        const std::string connector = "card0-DP-" + std::to_string(c.bus);
        // Found by connector, because the order of the reports isn't fixed.
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.find(connector) != std::string::npos; });
        ASSERT_NE(line, lines.end()) << connector;
        EXPECT_NE(line->find(c.reason), std::string::npos) << *line;
    }
    // Exactly one line for each bad monitor, and none about the good one.
    EXPECT_EQ(lines.size(), 4u);
}

TEST_F(DdcUmockdevTest, TwoMonitorsOfOneModelKeepTheirOwnLevelsAcrossSwappedBuses)
{
    fake.add(3, fakeMonitor("A1", 50));
    fake.add(4, fakeMonitor("B2", 50));
    start();
    ASSERT_TRUE(waitForListed(2));
    const Id a = idOf("A1");
    const Id b = idOf("B2");
    ASSERT_TRUE(services->writeBrightness(a, 0.25f));
    ASSERT_TRUE(services->writeBrightness(b, 0.75f));
    // Both levels must have landed before the swap, so that what follows tests restoring them and
    // not a late first write.
    ASSERT_TRUE(waitFor([&] { return fake.monitor(3).value == 25 && fake.monitor(4).value == 75; }));

    // Each plugged into the other's port, both back at their factory brightness.
    fake.swap(3, 4);
    // After the swap bus 3 holds B2 and bus 4 holds A1. With both at 100, the 75 and 25 awaited
    // below can only come from new writes.
    fake.update(3, [](Monitor& m) { m.value = 100; });
    fake.update(4, [](Monitor& m) { m.value = 100; });
    services->redetect();
    ASSERT_TRUE(waitFor([&] { return fake.monitor(4).value == 25 && fake.monitor(3).value == 75; }))
        << fake.monitor(3).value << " " << fake.monitor(4).value;
    EXPECT_EQ(fake.monitor(4).serial, "A1");
    EXPECT_EQ(idOf("A1"), a);
    EXPECT_EQ(idOf("B2"), b);
    // The ids stay with the serials while the list follows the buses: B2, now on bus 3, comes
    // first.
    EXPECT_EQ(listed(), (std::vector<Id> {b, a}));
    for (const auto& m : services->monitors())
        EXPECT_EQ(m.connector, m.id == a ? "card0-DP-4" : "card0-DP-3");
}

} // namespace
