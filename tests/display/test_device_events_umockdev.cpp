// The kernel's device events on the real /sys paths, with umockdev standing in for the kernel:
// the testbed is made in this process, which runs under umockdev-wrapper, whose preload library
// carries the testbed's events to the netlink socket of the program's own display services.
// Before Qt's headers, whose "signals" keyword clashes with GLib's field of that name.
#include <umockdev.h>

#include "PanelBrightness.h"
#include "SessionBrightness.h"
#include "SysfsDisplayServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char* const acpiVideo = "/sys/devices/pci0000:00/0000:00:02.0/backlight/acpi_video0";
const char* const intelConnector = "/sys/devices/pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1";

class DeviceEventsUmockdev : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr) << "run this test under umockdev-wrapper (see CMakeLists.txt)";
        testbed = umockdev_testbed_new();
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_file(testbed, SOLVANE_LAPTOP_BACKLIGHT, &error))
            << (error ? error->message : "");
        gchar* path = umockdev_testbed_add_device(testbed, "power_supply", "BAT0", nullptr, nullptr, nullptr);
        ASSERT_NE(path, nullptr);
        battery = path;
        g_free(path);
        auto events = SysfsDisplayServices::kernelDeviceEvents();
        ASSERT_NE(events, nullptr);
        services = std::make_unique<SysfsDisplayServices>(QStringLiteral("/sys"), nullptr,
                                                          SysfsDisplayServices::writeAttributeFile, std::move(events));
        ASSERT_TRUE(services->announceChanges([this] {
            std::lock_guard lock(mutex);
            ++announced;
            changed.notify_all();
        }));
    }
    void TearDown() override
    {
        services.reset();
        if (testbed)
            g_object_unref(testbed);
    }

    bool announcedAtLeast(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return announced >= count; });
    }
    int announcements()
    {
        std::lock_guard lock(mutex);
        return announced;
    }
    std::string contentsOf(const std::string& device, const char* attribute)
    {
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        const std::string file = std::string(root) + device + "/" + attribute;
        g_free(root);
        gchar* raw = nullptr;
        if (!g_file_get_contents(file.c_str(), &raw, nullptr, nullptr))
            return "<missing>";
        std::string text(raw);
        g_free(raw);
        return text;
    }

    UMockdevTestbed* testbed = nullptr;
    std::string battery;
    std::unique_ptr<SysfsDisplayServices> services;
    std::mutex mutex;
    std::condition_variable changed;
    int announced = 0;
};

TEST_F(DeviceEventsUmockdev, aChangedBrightnessAndItsEventAreAnnouncedAndRead)
{
    const PanelBrightness panel(*services);
    EXPECT_FLOAT_EQ(panel.getBrightness(), 7.0f / 15.0f);

    // Another tool writes the panel: the kernel changes the attribute, then sends the event.
    umockdev_testbed_set_attribute(testbed, acpiVideo, "brightness", "11\n");
    umockdev_testbed_uevent(testbed, acpiVideo, "change");
    ASSERT_TRUE(announcedAtLeast(1)) << "no announcement of the change";
    EXPECT_FLOAT_EQ(panel.getBrightness(), 11.0f / 15.0f);

    // A battery's event says nothing of the panel; the connector's does.
    umockdev_testbed_uevent(testbed, battery.c_str(), "change");
    umockdev_testbed_uevent(testbed, intelConnector, "change");
    ASSERT_TRUE(announcedAtLeast(2));
    EXPECT_EQ(announcements(), 2);
}

TEST_F(DeviceEventsUmockdev, aPanelThatGoesAwayIsNoLongerWrittenOnceItsEventCame)
{
    const PanelBrightness panel(*services);
    ASSERT_EQ(panel.setBrightness(0.5f), PanelBrightness::WriteOutcome::Written);
    EXPECT_FLOAT_EQ(panel.getBrightness(), 0.5f);
    // acpi_video0 goes (its driver unloaded): intel_backlight, the same panel's raw register, is
    // then the one to drive.
    umockdev_testbed_uevent(testbed, acpiVideo, "remove");
    umockdev_testbed_remove_device(testbed, acpiVideo);
    ASSERT_TRUE(announcedAtLeast(1));
    EXPECT_EQ(panel.setBrightness(0.25f), PanelBrightness::WriteOutcome::Written);
    EXPECT_EQ(contentsOf(intelConnector, "intel_backlight/brightness"), "24000");
}

// The files of the process's open descriptors whose path contains `part`.
std::vector<std::string> openFilesLike(const std::string& part)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.find(part) != std::string::npos)
            found.push_back(target);
    }
    return found;
}

// The brightness file is held open between writes, but not past its panel's going: a panel that
// goes and comes back is written through its new file.
TEST_F(DeviceEventsUmockdev, aPanelThatGoesAndComesBackIsWrittenThroughItsNewFile)
{
    const PanelBrightness panel(*services);
    ASSERT_EQ(panel.setBrightness(0.5f), PanelBrightness::WriteOutcome::Written);
    EXPECT_EQ(contentsOf(acpiVideo, "brightness"), "8");
    umockdev_testbed_uevent(testbed, acpiVideo, "remove");
    umockdev_testbed_remove_device(testbed, acpiVideo);
    ASSERT_TRUE(announcedAtLeast(1));
    ASSERT_EQ(panel.setBrightness(0.25f), PanelBrightness::WriteOutcome::Written);
    EXPECT_EQ(openFilesLike("acpi_video0"), std::vector<std::string>()) << "a file of the gone panel is held";

    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed,
                                                 "P: /devices/pci0000:00/0000:00:02.0/backlight/acpi_video0\n"
                                                 "E: SUBSYSTEM=backlight\n"
                                                 "A: brightness=7\\n\n"
                                                 "A: max_brightness=15\\n\n"
                                                 "A: type=firmware\\n\n",
                                                 &error))
        << (error ? error->message : "");
    umockdev_testbed_uevent(testbed, acpiVideo, "add");
    ASSERT_TRUE(announcedAtLeast(2));
    ASSERT_EQ(panel.setBrightness(0.75f), PanelBrightness::WriteOutcome::Written);
    EXPECT_EQ(contentsOf(acpiVideo, "brightness"), "11");
    EXPECT_FLOAT_EQ(panel.getBrightness(), 0.75f);
}

} // namespace
