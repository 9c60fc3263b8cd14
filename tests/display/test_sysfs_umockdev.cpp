// The backlight services on the real /sys paths, with umockdev standing in for the kernel. Runs
// only under umockdev-run, each suite with its own recorded machine:
// - LaptopUmockdevTest (laptop-backlight.umockdev): the Intel panel appears as acpi_video0 and
//   intel_backlight on one card; a second card's connector is off.
// - ThinkpadUmockdevTest (thinkpad-backlight.umockdev): the panel appears as thinkpad_acpi's
//   platform device and as intel_backlight under the card.
#include "LinuxDisplayServices.h"
#include "PanelBrightness.h"
#include "SessionBrightness.h"
#include "SysfsDisplayServices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Id = DisplayServices::DisplayId;

class NoCallsSession final : public SessionBrightness {
public:
    bool setBrightness(const QString&, const QString&, std::uint32_t) override
    {
        ++calls;
        return false;
    }
    int calls = 0;
};

// The attribute files of umockdev's testbed, reached by their real path beside the interposed /sys.
std::string testbedPath(const std::string& devicePath, const std::string& attribute)
{
    const char* testbed = std::getenv("UMOCKDEV_DIR");
    return std::string(testbed ? testbed : "") + "/sys/devices/" + devicePath + "/" + attribute;
}

std::string testbedAttribute(const std::string& devicePath, const std::string& attribute)
{
    std::ifstream in(testbedPath(devicePath, attribute));
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void setTestbedAttribute(const std::string& devicePath, const std::string& attribute, const std::string& value)
{
    std::ofstream out(testbedPath(devicePath, attribute), std::ios::trunc);
    out << value;
    ASSERT_TRUE(out.good()) << testbedPath(devicePath, attribute);
}

const std::string acpiVideo = "pci0000:00/0000:00:02.0/backlight/acpi_video0";
const std::string intel = "pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1/intel_backlight";
const std::string nvidia = "pci0000:00/0000:01:00.0/drm/card1/card1-HDMI-A-1/nv_backlight";

class UmockdevTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr) << "run this test under umockdev-run (see CMakeLists.txt)";
        auto recording = std::make_unique<NoCallsSession>();
        session = recording.get();
        services = std::make_unique<SysfsDisplayServices>(QStringLiteral("/sys"), std::move(recording));
    }

    std::vector<Id> list(DisplayServices& displays)
    {
        Id ids[16] {};
        std::uint32_t count = 0;
        EXPECT_TRUE(displays.activeDisplayList(16, ids, &count));
        return std::vector<Id>(ids, ids + count);
    }

    NoCallsSession* session = nullptr;
    std::unique_ptr<SysfsDisplayServices> services;
};

class LaptopUmockdevTest : public UmockdevTest {
protected:
    void SetUp() override
    {
        UmockdevTest::SetUp();
        // The device description's values, whatever an earlier test wrote.
        setTestbedAttribute(acpiVideo, "brightness", "7\n");
        setTestbedAttribute(intel, "brightness", "48000\n");
        setTestbedAttribute(nvidia, "brightness", "100\n");
    }
};

TEST_F(LaptopUmockdevTest, listsFirmwareOverRawOfTheSameCardAndSeesTheDisabledConnector)
{
    const std::vector<Id> ids = list(*services);
    ASSERT_EQ(ids.size(), 2u);
    // Firmware first, then the raw one of the other card; intel_backlight is acpi_video0's panel.
    float first = 0.0f;
    float second = 0.0f;
    ASSERT_TRUE(services->readBrightness(ids[0], &first));
    ASSERT_TRUE(services->readBrightness(ids[1], &second));
    EXPECT_FLOAT_EQ(first, 7.0f / 15.0f);
    EXPECT_FLOAT_EQ(second, 100.0f / 255.0f);
    EXPECT_TRUE(services->hasCurrentMode(ids[0]));
    EXPECT_FALSE(services->hasCurrentMode(ids[1]));
}

TEST_F(LaptopUmockdevTest, panelBrightnessReadsAndWritesTheAnsweringPanel)
{
    const PanelBrightness panel(*services);
    EXPECT_FLOAT_EQ(panel.getBrightness(), 7.0f / 15.0f);

    panel.setBrightness(0.5f);
    EXPECT_EQ(testbedAttribute(acpiVideo, "brightness"), "8");
    EXPECT_EQ(testbedAttribute(intel, "brightness"), "48000\n");
    EXPECT_EQ(testbedAttribute(nvidia, "brightness"), "100\n");
    EXPECT_EQ(panel.getBrightness(), 0.5f);

    panel.setBrightness(0.0f);
    EXPECT_EQ(testbedAttribute(acpiVideo, "brightness"), "1") << "0.0 must keep the lowest lit step";
    EXPECT_EQ(session->calls, 0);
}

TEST_F(LaptopUmockdevTest, programsFactoryUsesTheSameDevices)
{
    const std::unique_ptr<DisplayServices> displays = makeLinuxDisplayServices();
    ASSERT_NE(displays, nullptr);
    // The panels' change events reach the watcher through the program's composition.
    EXPECT_TRUE(displays->announceChanges([] {}));
    const std::vector<Id> ids = list(*displays);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(displays->writeBrightness(ids[0], 1.0f));
    EXPECT_EQ(testbedAttribute(acpiVideo, "brightness"), "15");
}

using ThinkpadUmockdevTest = UmockdevTest;

TEST_F(ThinkpadUmockdevTest, drivesThePanelThroughThinkpadAcpiOnly)
{
    const std::string thinkpad = "platform/thinkpad_acpi/backlight/thinkpad_screen";
    const std::string raw = "pci0000:00/0000:00:02.0/drm/card1/card1-eDP-1/intel_backlight";
    ASSERT_EQ(list(*services).size(), 1u);
    const PanelBrightness panel(*services);
    EXPECT_FLOAT_EQ(panel.getBrightness(), 10.0f / 15.0f);
    panel.setBrightness(0.4f);
    EXPECT_EQ(testbedAttribute(thinkpad, "brightness"), "6");
    EXPECT_EQ(testbedAttribute(raw, "brightness"), "19200\n");
    EXPECT_EQ(session->calls, 0);
}

} // namespace
