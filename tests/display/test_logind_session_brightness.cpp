// SetBrightness as it reaches logind: a private dbus-daemon with python3-dbusmock's logind.
#include "LogindSessionBrightness.h"
#include "MockLogind.h"
#include "PrivateBus.h"
#include "SysfsDisplayServices.h"
#include "SysfsTree.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace {

// Checks what a brightness request looks like when it reaches logind and what the caller gets back
// when logind refuses, falls silent or is not there. The fixture's tests share one private bus and
// one mock, which records the calls it receives. A test sends a value through
// LogindSessionBrightness, directly or by way of SysfsDisplayServices, then compares the recorded
// arguments. Because the mock outlives a single test, SetUp puts its state back first. The two
// absent cases stand outside the fixture and make their own connections.
class LogindTest : public testing::Test {
protected:
    // One bus and one mock for the whole suite: starting python3-dbusmock takes a while.
    static void SetUpTestSuite()
    {
        bus = std::make_unique<PrivateBus>();
        // The mock is built on the bus, so the bus has to exist first; teardown goes in the
        // reverse order.
        logind = std::make_unique<MockLogind>(*bus);
    }

    static void TearDownTestSuite()
    {
        logind.reset();
        bus.reset();
    }

    void SetUp() override
    {
        // Startup problems surface here as error text. A failed assertion in SetUp keeps the test
        // body from running against a half-started bus.
        ASSERT_TRUE(bus->error().isEmpty()) << bus->error().toStdString();
        ASSERT_TRUE(logind->error().isEmpty()) << logind->error().toStdString();
        // Without this, calls left by an earlier test would break the exact counts below.
        logind->clearCalls();
        // refusalIsAFailure leaves the mock refusing, so acceptance is restored here whatever
        // order the tests run in.
        ASSERT_TRUE(logind->setRefusing(false));
    }

    static std::unique_ptr<PrivateBus> bus;
    static std::unique_ptr<MockLogind> logind;
};

std::unique_ptr<PrivateBus> LogindTest::bus;
std::unique_ptr<MockLogind> LogindTest::logind;

TEST_F(LogindTest, callsSetBrightnessOnTheCallersSession)
{
    LogindSessionBrightness session(bus->connection());
    EXPECT_TRUE(session.setBrightness(QStringLiteral("backlight"), QStringLiteral("intel_backlight"), 4242));

    const auto calls = logind->setBrightnessCalls();
    ASSERT_EQ(calls.size(), 1u);
    const QVariantList& arguments = calls[0];
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_EQ(arguments[0].toString(), QStringLiteral("backlight"));
    EXPECT_EQ(arguments[1].toString(), QStringLiteral("intel_backlight"));
    // 'u' on the wire: logind's signature is (ssu); any other type would be refused by the real one.
    EXPECT_EQ(arguments[2].metaType(), QMetaType::fromType<uint>());
    EXPECT_EQ(arguments[2].toUInt(), 4242u);
}

TEST_F(LogindTest, unwritableSysfsFileGoesThroughLogindWithTheRawStep)
{
    SysfsTree tree;
    tree.addBacklight("pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1", "intel_backlight",
                      {{"max_brightness", "96000\n"}, {"brightness", "48000\n"}, {"type", "raw\n"}});
    // The injected writer fails with EACCES whatever the file's real permissions are, so the
    // fallback is reached even when the test runs as root.
    SysfsDisplayServices services(QString::fromStdString(tree.root()),
                                  std::make_unique<LogindSessionBrightness>(bus->connection()),
                                  [](SysfsDisplayServices::AttributeFile&, std::string_view) { return EACCES; });
    DisplayServices::DisplayId ids[16] {};
    std::uint32_t count = 0;
    ASSERT_TRUE(services.activeDisplayList(16, ids, &count));
    ASSERT_EQ(count, 1u);

    EXPECT_TRUE(services.writeBrightness(ids[0], 0.0625f));

    const auto calls = logind->setBrightnessCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 3);
    EXPECT_EQ(calls[0][0].toString(), QStringLiteral("backlight"));
    EXPECT_EQ(calls[0][1].toString(), QStringLiteral("intel_backlight"));
    // 0.0625 of the maximum 96000 is step 6000: logind gets the device's raw step, not the
    // fraction.
    EXPECT_EQ(calls[0][2].toUInt(), 6000u);
}

TEST_F(LogindTest, refusalIsAFailure)
{
    ASSERT_TRUE(logind->setRefusing(true));
    LogindSessionBrightness session(bus->connection());
    EXPECT_FALSE(session.setBrightness(QStringLiteral("backlight"), QStringLiteral("intel_backlight"), 10));
    // The recorded call shows that the failure is logind's answer and not a request that was never
    // sent.
    EXPECT_EQ(logind->setBrightnessCalls().size(), 1u);
}

// A logind that stops answering costs one timeout, not one per write: the writes after it fail at
// once until logind answers again, and then go through as before.
TEST_F(LogindTest, aSilentLogindIsWaitedForOnceUntilItAnswersAgain)
{
    using namespace std::chrono_literals;
    LogindSessionBrightness session(bus->connection(), 1s);
    // Up to the resume below there are only EXPECTs, so a failed check cannot leave the shared bus
    // stopped for later tests.
    bus->setStopped(true);
    EXPECT_FALSE(session.setBrightness(QStringLiteral("backlight"), QStringLiteral("intel_backlight"), 1));
    QElapsedTimer clock;
    // Started after the first write, so the one permitted wait is not counted.
    clock.start();
    for (std::uint32_t value = 2; value <= 11; ++value)
        EXPECT_FALSE(session.setBrightness(QStringLiteral("backlight"), QStringLiteral("intel_backlight"), value));
    // Ten waits of the timeout would take ten seconds.
    EXPECT_LT(clock.elapsed(), 5000) << "each write waited for the silent logind";
    bus->setStopped(false);
    bool written = false;
    // Recovery may take a while, so up to 100 tries are made with 100 ms between them, about ten
    // seconds of pauses.
    for (int i = 0; i < 100 && !written; ++i) {
        written = session.setBrightness(QStringLiteral("backlight"), QStringLiteral("intel_backlight"), 4242);
        if (!written)
            QThread::msleep(100);
    }
    EXPECT_TRUE(written) << "logind was never asked again";
    const auto calls = logind->setBrightnessCalls();
    ASSERT_FALSE(calls.empty());
    // Only the last call is compared, since the retries leave the number of calls open.
    EXPECT_EQ(calls.back().value(2).toUInt(), 4242u);
}

// A bus on which no logind runs answers at once that the name has no owner.
TEST(LogindAbsentTest, busWithoutLogindFails)
{
    PrivateBus empty;
    ASSERT_TRUE(empty.error().isEmpty()) << empty.error().toStdString();
    ASSERT_TRUE(empty.connection().isConnected());
    LogindSessionBrightness session(empty.connection());
    EXPECT_FALSE(session.setBrightness(QStringLiteral("backlight"), QStringLiteral("intel_backlight"), 10));
}

TEST(LogindAbsentTest, unconnectedBusFails)
{
    // connectToBus returns an object even when it fails, so the session can be built on a dead
    // connection.
    const QDBusConnection nowhere =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/solvane-bus"), QStringLiteral("nowhere"));
    ASSERT_FALSE(nowhere.isConnected());
    LogindSessionBrightness session(nowhere);
    EXPECT_FALSE(session.setBrightness(QStringLiteral("backlight"), QStringLiteral("intel_backlight"), 10));
    // Qt keeps connections by name for the whole process; dropping the name lets a later
    // connectToBus start afresh.
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

} // namespace
