// The monitors' policy over the fake DDC backend, on a fake clock: the pace of writes during a
// drag, reads before writes, retries and leaving a monitor out, detections that keep levels by
// EDID. And the worker thread once, on the real clock.
#include "DdcDisplayServices.h"
#include "FakeDdcBackend.h"
#include "FakeDisplayServices.h"
#include "LinuxDisplayServices.h"
#include "PanelBrightness.h"
#include "SysfsDisplayServices.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using TimePoint = DdcDisplayServices::TimePoint;
using Id = DisplayServices::DisplayId;

DdcIdentity identity(const std::string& serial)
{
    return {"DEL", 0x4123, serial, {}};
}

FakeDdcBackend::FakeMonitor fakeMonitor(const std::string& serial, int bus, std::uint16_t value)
{
    FakeDdcBackend::FakeMonitor m;
    m.identity = identity(serial);
    m.model = "DELL U2720Q";
    m.connector = "card0-DP-" + std::to_string(bus);
    m.bus = bus;
    m.value = value;
    return m;
}

struct VcpCase {
    float value;
    std::uint16_t maximum;
    std::uint16_t expected;
};

class VcpValueTest : public testing::TestWithParam<VcpCase> {};

TEST_P(VcpValueTest, MapsPanelBrightnessLinearlyRoundedWithinRange)
{
    EXPECT_EQ(DdcDisplayServices::vcpValueFor(GetParam().value, GetParam().maximum), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, VcpValueTest,
                         testing::Values(VcpCase {0.5f, 100, 50},              // level 1.5
                                         VcpCase {1.0f, 100, 100},             // level 2.0
                                         VcpCase {0.0625f, 100, 6},            // the overlay range
                                         VcpCase {0.0f, 100, 0},               // the dark range
                                         VcpCase {0.00000011920929f, 100, 0},  // just above 1.0
                                         VcpCase {0.0625f, 255, 16},           // 15.94
                                         VcpCase {0.5f, 255, 128},             // 127.5, half up
                                         VcpCase {0.995f, 100, 100},           // 99.5
                                         VcpCase {0.994f, 100, 99},
                                         VcpCase {0.3f, 65535, 19661},         // 19660.5 in double
                                         VcpCase {1.5f, 100, 100},             // beyond the range
                                         VcpCase {-0.5f, 100, 0},
                                         VcpCase {std::numeric_limits<float>::quiet_NaN(), 100, 0}));

struct RangeCase {
    float value;
    std::uint16_t lowest;
    std::uint16_t highest;
    std::uint16_t expected;
};

class VcpRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(VcpRangeTest, MapsPanelBrightnessOntoTheChosenRange)
{
    const RangeCase& c = GetParam();
    EXPECT_EQ(DdcDisplayServices::vcpValueFor(c.value, c.lowest, c.highest), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, VcpRangeTest,
                         testing::Values(RangeCase {0.5f, 0, 100, 50},     // the default range
                                         RangeCase {0.5f, 20, 80, 50},     // 20 + 30
                                         RangeCase {1.0f, 20, 80, 80},     // level 2.0
                                         RangeCase {0.0f, 20, 80, 20},     // the dark range
                                         RangeCase {0.0625f, 20, 80, 24},  // 23.75, the overlay range
                                         RangeCase {0.25f, 10, 11, 10},    // 10.25
                                         RangeCase {0.75f, 10, 11, 11},    // 10.75
                                         RangeCase {0.5f, 40, 40, 40},     // one value only
                                         RangeCase {0.3f, 0, 65535, 19661},
                                         RangeCase {2.0f, 20, 80, 80},
                                         RangeCase {std::numeric_limits<float>::quiet_NaN(), 20, 80, 20}));

class DdcPolicyTest : public testing::Test {
protected:
    DdcPolicyTest()
        : backend(new FakeDdcBackend([this] { return now; }, [this] { now += 45ms; }))
    {
    }

    void start()
    {
        services = std::make_unique<DdcDisplayServices>(std::unique_ptr<DdcBackend>(backend),
                                                        DdcDisplayServices::Threading::Manual,
                                                        [this] { return now; },
                                                        [this](const std::string& line) { said.push_back(line); });
        run(now);
    }

    // Runs the policy up to `end`, jumping from one due time to the next.
    void run(TimePoint end)
    {
        for (;;) {
            const TimePoint next = services->runDue();
            if (next > end)
                break;
            now = std::max(now + 1ms, next);
        }
        now = std::max(now, end);
    }

    // Two monitors of one model, told apart by serial only, on buses 3 and 4.
    std::pair<Id, Id> startWithTwo(std::uint16_t value)
    {
        backend->add(fakeMonitor("A1", 3, value));
        backend->add(fakeMonitor("B2", 4, value));
        start();
        return {idOf("A1"), idOf("B2")};
    }

    std::vector<Id> listed()
    {
        Id ids[16] {};
        std::uint32_t count = 0;
        EXPECT_TRUE(services->activeDisplayList(16, ids, &count));
        return {ids, ids + count};
    }

    Id idOf(const std::string& serial) { return monitorId(*services, serial); }

    float reading(Id id)
    {
        float value = -1.0f;
        EXPECT_TRUE(services->readBrightness(id, &value));
        return value;
    }

    TimePoint start0 {std::chrono::hours(1)};
    TimePoint now = start0;
    FakeDdcBackend* backend; // owned by services
    std::unique_ptr<DdcDisplayServices> services;
    std::vector<std::string> said;
};

TEST_F(DdcPolicyTest, ADragMakesAtMostFiveWritesPerMonitorEndingAtTheFinalValue)
{
    const auto [a, b] = startWithTwo(100);
    // Two seconds of slider reports every 16 ms, from 1.0 down to 0.2, through PanelBrightness as
    // the controller writes.
    PanelBrightness panel(*services);
    const TimePoint dragStart = now;
    float value = 1.0f;
    for (int step = 0; now - dragStart < 2s; ++step) {
        value = 1.0f - 0.8f * static_cast<float>(step) / 125.0f;
        EXPECT_EQ(panel.setBrightness(value), PanelBrightness::WriteOutcome::Written);
        run(now + 16ms);
    }
    const TimePoint dragEnd = now;
    run(now + 5s);
    const std::uint16_t final = DdcDisplayServices::vcpValueFor(value, 100);
    for (const std::string serial : {"A1", "B2"}) {
        const auto writes = backend->writes(serial);
        ASSERT_FALSE(writes.empty()) << serial;
        EXPECT_LE(writes.size(), 5u) << serial;
        // The monitor follows the drag twice a second, not only at its end.
        EXPECT_GE(writes.size(), 4u) << serial;
        EXPECT_EQ(writes.back().value, final) << serial;
        EXPECT_EQ(backend->monitor(serial).value, final) << serial;
        EXPECT_GE(writes.front().at - dragStart, 50ms) << serial;
        for (std::size_t i = 1; i < writes.size(); ++i)
            EXPECT_GE(writes[i].at - writes[i - 1].at, 500ms) << serial << " write " << i;
        // The last value is on the monitor well within 600 ms of the last change.
        EXPECT_LE(writes.back().at - dragEnd, 600ms) << serial;
    }
    EXPECT_FLOAT_EQ(reading(a), value);
    EXPECT_FLOAT_EQ(reading(b), value);
    EXPECT_TRUE(said.empty());
}

TEST_F(DdcPolicyTest, ReadsBeforeWritingAndLeavesOutAWriteThatChangesNothing)
{
    backend->add(fakeMonitor("A1", 3, 50));
    start();
    const Id a = idOf("A1");
    EXPECT_FLOAT_EQ(reading(a), 0.5f); // a monitor first seen is read
    ASSERT_TRUE(services->writeBrightness(a, 0.5f));
    run(now + 2s);
    EXPECT_EQ(backend->attempts("A1").size(), 1u); // the read
    EXPECT_TRUE(backend->writes().empty());
    // Changed on the monitor's own buttons: the next wanted value is written, the same one too.
    backend->update([](auto& monitors) { monitors[0].value = 80; });
    ASSERT_TRUE(services->writeBrightness(a, 0.5f));
    run(now + 2s);
    ASSERT_EQ(backend->writes().size(), 1u);
    EXPECT_EQ(backend->writes()[0].value, 50);
}

TEST_F(DdcPolicyTest, RetriesAfterOneTwoAndThreeSecondsThenLeavesTheMonitorOutUntilTheNextDetection)
{
    const auto [a, b] = startWithTwo(50);
    backend->update([](auto& monitors) { monitors[0].failing = true; });
    const TimePoint changed = now;
    ASSERT_TRUE(services->writeBrightness(a, 0.9f));
    ASSERT_TRUE(services->writeBrightness(b, 0.9f));
    run(now + 20s);
    const auto attempts = backend->attempts("A1");
    ASSERT_EQ(attempts.size(), 4u);
    EXPECT_GE(attempts[0] - changed, 50ms);
    EXPECT_LT(attempts[0] - changed, 100ms);
    // Each retry counts from the end of the failed attempt (one 45 ms transaction).
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i] - attempts[i - 1], std::chrono::seconds(i) + 45ms) << "retry " << i;
    }
    EXPECT_EQ(listed(), std::vector<Id> {b});
    float value = 0.0f;
    EXPECT_FALSE(services->readBrightness(a, &value));
    EXPECT_FALSE(services->writeBrightness(a, 0.1f));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("DELL U2720Q on card0-DP-3"), std::string::npos) << said[0];
    EXPECT_EQ(backend->monitor("B2").value, 90);

    // Back after the next detection, with the value last wanted for it.
    backend->update([](auto& monitors) { monitors[0].failing = false; });
    services->redetect();
    run(now + 2s);
    EXPECT_EQ(listed(), (std::vector<Id> {a, b}));
    EXPECT_EQ(backend->monitor("A1").value, 90);
    EXPECT_EQ(said.size(), 1u);
}

TEST_F(DdcPolicyTest, ADetectionKeepsEachMonitorsLevelByItsEdidWhateverItsBus)
{
    const auto [a, b] = startWithTwo(50);
    ASSERT_EQ(listed(), (std::vector<Id> {a, b}));
    ASSERT_TRUE(services->writeBrightness(a, 0.25f));
    ASSERT_TRUE(services->writeBrightness(b, 0.75f));
    run(now + 2s);
    ASSERT_EQ(backend->monitor("A1").value, 25);
    ASSERT_EQ(backend->monitor("B2").value, 75);

    // Unplugged: gone from the list, nothing tried on it.
    backend->update([](auto& monitors) { monitors[0].plugged = false; });
    services->redetect();
    run(now + 2s);
    EXPECT_EQ(listed(), std::vector<Id> {b});
    EXPECT_FALSE(services->writeBrightness(a, 0.5f));

    // Plugged in again with the buses swapped, both back at their factory 100.
    backend->update([](auto& monitors) {
        monitors[0] = {monitors[0].identity, monitors[0].model, monitors[0].connector, 4, 100, 100, true, false};
        monitors[1].bus = 3;
        monitors[1].value = 100;
    });
    services->redetect();
    run(now + 2s);
    EXPECT_EQ(listed(), (std::vector<Id> {b, a}));
    EXPECT_EQ(backend->monitor("A1").value, 25);
    EXPECT_EQ(backend->monitor("B2").value, 75);
    EXPECT_FLOAT_EQ(reading(a), 0.25f);
    EXPECT_FLOAT_EQ(reading(b), 0.75f);
}

TEST_F(DdcPolicyTest, AChosenRangeRewritesTheMonitorAndStaysWithItsEdidAcrossASwapOfBuses)
{
    const auto [a, b] = startWithTwo(50);
    ASSERT_TRUE(services->writeBrightness(a, 0.5f));
    ASSERT_TRUE(services->writeBrightness(b, 0.5f));
    run(now + 2s);
    ASSERT_EQ(backend->monitor("A1").value, 50);
    // The value already wanted goes out again within the new range; a highest beyond the
    // maximum is the maximum.
    ASSERT_TRUE(services->setBrightnessRange(a, 20, 60));
    ASSERT_TRUE(services->setBrightnessRange(b, 30, 500));
    run(now + 2s);
    EXPECT_EQ(backend->monitor("A1").value, 40);
    EXPECT_EQ(backend->monitor("B2").value, 65);
    EXPECT_FLOAT_EQ(reading(a), 0.5f); // the panel brightness, not the monitor's value

    // Plugged into each other's ports, both back at their factory 100: each keeps its range.
    backend->update([](auto& monitors) {
        std::swap(monitors[0].bus, monitors[1].bus);
        monitors[0].value = monitors[1].value = 100;
    });
    services->redetect();
    run(now + 2s);
    ASSERT_EQ(listed(), (std::vector<Id> {b, a}));
    ASSERT_TRUE(services->writeBrightness(a, 1.0f));
    ASSERT_TRUE(services->writeBrightness(b, 0.0f));
    run(now + 2s);
    EXPECT_EQ(backend->monitor("A1").value, 60);
    EXPECT_EQ(backend->monitor("B2").value, 30);
    // Left out of the list, a monitor's range cannot be chosen.
    backend->update([](auto& monitors) { monitors[0].plugged = false; });
    services->redetect();
    run(now + 2s);
    EXPECT_FALSE(services->setBrightnessRange(a, 0, 100));
}

TEST_F(DdcPolicyTest, DescribesEachMonitorByItsEdidAndAnnouncesEachDetection)
{
    int announced = 0;
    backend->add(fakeMonitor("A1", 3, 50));
    FakeDdcBackend::FakeMonitor noSerial = fakeMonitor("", 5, 50);
    noSerial.identity.connector = "card0-HDMI-A-1";
    backend->add(noSerial);
    start();
    services->setDisplaysChanged([&] { ++announced; });
    DisplayServices::Description description;
    ASSERT_TRUE(services->describeDisplay(idOf("A1"), &description));
    EXPECT_EQ(description.model, "DELL U2720Q");
    EXPECT_EQ(description.connector, "card0-DP-3");
    EXPECT_EQ(description.identity, "DEL-4123-sA1");
    EXPECT_EQ(description.maximum, 100);
    ASSERT_TRUE(services->describeDisplay(idOf(""), &description));
    EXPECT_EQ(description.identity, "DEL-4123-ccard0-HDMI-A-1");
    EXPECT_EQ(announced, 0);
    backend->update([](auto& monitors) { monitors[0].plugged = false; });
    services->redetect();
    run(now + 1s);
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(services->describeDisplay(idOf("A1"), &description));
    services->setDisplaysChanged({});
    services->redetect();
    run(now + 1s);
    EXPECT_EQ(announced, 1);
}

TEST_F(DdcPolicyTest, SaysEachLeftOutMonitorAndMissingAccessOnce)
{
    backend->setLeftOut({"the monitor X on card0-DP-1 is left out: it answers with null messages"},
                        "external monitors cannot be set: no /dev/i2c-* may be opened");
    start();
    services->redetect();
    run(now + 1s);
    EXPECT_EQ(backend->detections(), 2);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("null messages"), std::string::npos);
    EXPECT_NE(said[1].find("/dev/i2c-"), std::string::npos);
    EXPECT_TRUE(listed().empty());
}

// The panels and the monitors as the program has them: the panel first, so that the watcher
// follows the panel where there is one, and the monitors' reading where there is none.
TEST_F(DdcPolicyTest, ThePanelStaysTheFirstAnsweringDisplayAndEveryDisplayIsWritten)
{
    auto* panels = new FakeDisplayServices;
    backend->add(fakeMonitor("A1", 3, 30));
    start();
    const Id a = idOf("A1");
    DdcDisplayServices* monitors = services.get();
    CombinedDisplayServices combined {std::unique_ptr<DisplayServices>(panels), std::move(services)};
    const PanelBrightness brightness(combined);
    EXPECT_FLOAT_EQ(brightness.getBrightness(), 0.3f); // monitors only: the first monitor's reading

    panels->setDisplays({{1, true, true, true, 0.8f}});
    EXPECT_FLOAT_EQ(brightness.getBrightness(), 0.8f);
    ASSERT_EQ(brightness.setBrightness(0.5f), PanelBrightness::WriteOutcome::Written);
    ASSERT_EQ(panels->writes().size(), 1u);
    EXPECT_FLOAT_EQ(panels->writes()[0].value, 0.5f);
    float value = 0.0f;
    ASSERT_TRUE(combined.readBrightness(a, &value));
    EXPECT_FLOAT_EQ(value, 0.5f);
    // Reads of the displays cost the monitors nothing: only the worker talks to them.
    for (int i = 0; i < 10; ++i)
        (void)brightness.getBrightness();
    EXPECT_TRUE(backend->attempts("A1").empty());
    (void)monitors->runDue();
    now += 1s;
    (void)monitors->runDue();
    EXPECT_EQ(backend->monitor("A1").value, 50);
}

// The kernel's DRM "change" event, a monitor plugged in or out, asks for a detection; a backlight's
// events do not.
TEST(DdcDeviceEventsTest, DrmChangeEventsAskForADetection)
{
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    int asked = 0;
    const auto events = SysfsDisplayServices::deviceEventsFrom(pair[0], [&asked] { ++asked; });
    const auto send = [&](std::string_view event) {
        ASSERT_EQ(::send(pair[1], event.data(), event.size(), 0), static_cast<ssize_t>(event.size()));
    };
    (void)events->mayHaveChanged();
    using namespace std::string_view_literals;
    send("change@/devices/pci0000:00/0000:00:02.0/drm/card0\0ACTION=change\0SUBSYSTEM=drm\0HOTPLUG=1\0"sv);
    EXPECT_TRUE(events->mayHaveChanged());
    EXPECT_EQ(asked, 1);
    send("change@/devices/pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1/intel_backlight\0ACTION=change\0"
         "SUBSYSTEM=backlight\0"sv);
    send("add@/devices/pci0000:00/0000:00:02.0/drm/card0/card0-DP-1\0ACTION=add\0SUBSYSTEM=drm_dp_aux_dev\0"sv);
    (void)events->mayHaveChanged();
    EXPECT_EQ(asked, 1);
    ::close(pair[1]);
}

TEST(DdcWorkerTest, TheWorkerThreadWritesTheNewestValueWhileCallersNeverWait)
{
    std::mutex gate; // held by the test: a transaction hangs until it is let go
    std::unique_lock held(gate);
    std::atomic<bool> entered {false};
    auto* backend = new FakeDdcBackend([] { return std::chrono::steady_clock::now(); }, [&] {
        entered = true;
        std::lock_guard pass(gate);
    });
    backend->add(fakeMonitor("A1", 3, 10));
    DdcDisplayServices services {std::unique_ptr<DdcBackend>(backend)};
    // Detection does not go through the gate.
    Id id = 0;
    QElapsedTimer timer;
    timer.start();
    while (id == 0 && timer.elapsed() < 10000) {
        Id ids[16] {};
        std::uint32_t count = 0;
        if (services.activeDisplayList(16, ids, &count) && count == 1)
            id = ids[0];
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(services.writeBrightness(id, 0.01f));
    while (!entered && timer.elapsed() < 10000)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);
    // The worker hangs in its read of 0.01; the callers' newer values are taken all the same.
    for (int i = 2; i <= 100; ++i)
        ASSERT_TRUE(services.writeBrightness(id, static_cast<float>(i) / 100.0f));
    held.unlock();
    while (backend->monitor("A1").value != 100 && timer.elapsed() < 10000)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(backend->monitor("A1").value, 100);
    EXPECT_LE(backend->writes().size(), 2u);
}

} // namespace
