// The sysfs backlight services over a temporary tree laid out as the kernel does.
#include "PanelBrightness.h"
#include "SessionBrightness.h"
#include "SysfsDisplayServices.h"
#include "SysfsTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Id = DisplayServices::DisplayId;

// The integrated GPU on the root bus, a discrete one behind a PCI bridge, and a USB controller.
const std::string gpu0 = "pci0000:00/0000:00:02.0";
const std::string bridge = "pci0000:00/0000:00:01.0";
const std::string gpu1 = bridge + "/0000:01:00.0";
const std::string usb = "pci0000:00/0000:00:14.0";
const std::string gpu0Connector = gpu0 + "/drm/card0/card0-eDP-1";

std::uint32_t bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// Records what would have gone to logind; when it accepts, it sets the file as logind would.
class RecordingSession final : public SessionBrightness {
public:
    struct Call {
        QString subsystem;
        QString name;
        std::uint32_t value;
    };

    explicit RecordingSession(SysfsTree& tree)
        : m_tree(tree)
    {
    }

    bool setBrightness(const QString& subsystem, const QString& name, std::uint32_t value) override
    {
        calls.push_back({subsystem, name, value});
        if (accepts)
            m_tree.setAttribute(name.toStdString(), "brightness", std::to_string(value) + "\n");
        return accepts;
    }

    bool accepts = true;
    std::vector<Call> calls;

private:
    SysfsTree& m_tree;
};

class SysfsTest : public testing::Test {
protected:
    SysfsTest()
    {
        tree.addPciDevice(gpu0, "0x030000\n");
        tree.addPciDevice(bridge, "0x060400\n");
        tree.addPciDevice(gpu1, "0x030000\n");
        tree.addPciDevice(usb, "0x0c0330\n");
        auto recording = std::make_unique<RecordingSession>(tree);
        session = recording.get();
        services = std::make_unique<SysfsDisplayServices>(
            QString::fromStdString(tree.root()), std::move(recording),
            [this](SysfsDisplayServices::AttributeFile& file, std::string_view text) {
                ++directWrites;
                return directWriteError != 0 ? directWriteError : SysfsDisplayServices::writeAttributeFile(file, text);
            });
    }

    void addPanel(const std::string& name, const std::string& max, const std::string& brightness = "0\n",
                  const std::string& parent = gpu0Connector, const std::string& type = "raw\n")
    {
        tree.addBacklight(parent, name, {{"max_brightness", max}, {"brightness", brightness}, {"type", type}});
    }

    std::vector<Id> list(std::uint32_t capacity = 16)
    {
        std::vector<Id> ids(capacity + 1, 0);
        std::uint32_t count = 99;
        EXPECT_TRUE(services->activeDisplayList(capacity, ids.data(), &count));
        EXPECT_LE(count, capacity);
        ids.resize(std::min(count, capacity));
        return ids;
    }

    Id onlyDisplay()
    {
        const std::vector<Id> ids = list();
        EXPECT_EQ(ids.size(), 1u);
        return ids.empty() ? 0 : ids.front();
    }

    std::optional<float> read(Id id)
    {
        float value = -7.0f;
        if (!services->readBrightness(id, &value)) {
            EXPECT_EQ(bits(value), bits(-7.0f)) << "a failed read must leave the value alone";
            return std::nullopt;
        }
        return value;
    }

    // Which devices the listed ids stand for, found by writing each one and seeing which file moves.
    std::vector<std::string> listedNames(const std::vector<std::string>& devices)
    {
        std::vector<std::string> names;
        for (const Id id : list()) {
            std::vector<std::string> before;
            for (const std::string& d : devices)
                before.push_back(tree.attribute(d, "brightness"));
            EXPECT_TRUE(services->writeBrightness(id, 1.0f));
            for (std::size_t i = 0; i < devices.size(); ++i) {
                if (tree.attribute(devices[i], "brightness") != before[i]) {
                    names.push_back(devices[i]);
                    tree.setAttribute(devices[i], "brightness", before[i]);
                }
            }
        }
        return names;
    }

    SysfsTree tree;
    RecordingSession* session = nullptr;
    int directWriteError = 0;
    int directWrites = 0;
    std::unique_ptr<SysfsDisplayServices> services;
};

// ---------------------------------------------------------------------------------------------
// Which devices are listed, and in which order.

struct Device {
    std::string parent;
    std::string name;
    std::string type;
    std::string max;
};

struct ListCase {
    std::string name;
    std::vector<Device> devices;
    std::vector<std::string> expected;
};

void PrintTo(const ListCase& c, std::ostream* out)
{
    *out << c.name;
}

// Where the kernel puts each one: acpi_video under the PCI device of the GPU its ACPI node
// names (or, without one, under virtual/), a GPU driver's raw register under the card's connector
// (nvidia's under the PCI device itself), the vendor laptop drivers under their platform device.
const Device acpiVideo {gpu0 + "/backlight", "acpi_video0", "firmware\n", "100\n"};
const Device acpiVideoOfGpu1 {gpu1 + "/backlight", "acpi_video0", "firmware\n", "100\n"};
const Device acpiVideoWithoutPci {"virtual/backlight", "acpi_video0", "firmware\n", "100\n"};
const Device intel {gpu0Connector, "intel_backlight", "raw\n", "96000\n"};
const Device nvidia {gpu1 + "/backlight", "nvidia_0", "raw\n", "100\n"};
const Device amdgpu {gpu1 + "/drm/card1/card1-eDP-2", "amdgpu_bl1", "raw\n", "255\n"};
const Device dell {"platform/dell-laptop/backlight", "dell_backlight", "platform\n", "15\n"};
const Device thinkpad {"platform/thinkpad_acpi/backlight", "thinkpad_screen", "platform\n", "15\n"};
// An SoC's PWM backlight and a USB panel's: raw, but no display controller's register.
const Device pwm {"platform/soc/backlight/backlight", "backlight", "raw\n", "255\n"};
const Device usbPanel {usb + "/usb1/1-2/1-2:1.0/backlight", "usb_panel", "raw\n", "100\n"};

const std::vector<ListCase> listCases = {
    {"rawAlone", {intel}, {"intel_backlight"}},
    {"amdgpuAlone", {amdgpu}, {"amdgpu_bl1"}},
    {"acpiVideoHidesRawOfItsGpu", {intel, acpiVideo}, {"acpi_video0"}},
    {"thinkpadHidesRaw", {intel, thinkpad}, {"thinkpad_screen"}},
    {"dellHidesRaw", {intel, dell}, {"dell_backlight"}},
    {"acpiVideoOfAnotherGpuLeavesNvidia", {nvidia, acpiVideo}, {"acpi_video0", "nvidia_0"}},
    {"acpiVideoOfTheSameGpuHidesNvidia", {nvidia, acpiVideoOfGpu1}, {"acpi_video0"}},
    {"acpiVideoWithoutPciLeavesRaw", {intel, acpiVideoWithoutPci}, {"acpi_video0", "intel_backlight"}},
    {"twoPanelsOnTwoCards", {intel, amdgpu}, {"amdgpu_bl1", "intel_backlight"}},
    {"platformBusHidesTheRawOfEveryCard", {nvidia, intel, dell, acpiVideo}, {"acpi_video0", "dell_backlight"}},
    {"rawOutsideDisplayControllersStays", {pwm, usbPanel, dell}, {"dell_backlight", "backlight", "usb_panel"}},
    {"unusableFirmwareHidesNothing", {intel, {gpu0 + "/backlight", "acpi_video0", "firmware\n", "0\n"}},
     {"intel_backlight"}},
    {"twoFirmwareOfOneCardStay",
     {acpiVideo, {gpu0 + "/backlight", "acpi_video1", "firmware", "100"}},
     {"acpi_video0", "acpi_video1"}},
    {"byTypeThenName",
     {{"platform/soc/b.pwm/backlight", "b_raw", "raw", "10"},
      {"platform/soc/a.pwm/backlight", "a_raw", "raw", "10"},
      {"virtual/backlight", "z_firmware", "firmware", "10"},
      {"platform/x/backlight", "y_platform", "platform", "10"},
      {"platform/w/backlight", "untyped", "", "10"}},
     {"z_firmware", "y_platform", "a_raw", "b_raw", "untyped"}},
    {"unusableMaxSkipped",
     {{"virtual/backlight", "zero", "raw", "0\n"},
      {"virtual/backlight", "negative", "raw", "-1\n"},
      {"virtual/backlight", "text", "raw", "abc\n"},
      {"virtual/backlight", "empty", "raw", ""},
      {"virtual/backlight", "one", "raw", "1"},
      {"virtual/backlight", "usual", "raw", "255\n"}},
     {"one", "usual"}},
};

class SysfsListTest : public SysfsTest, public testing::WithParamInterface<ListCase> {};

TEST_P(SysfsListTest, listsOnePreferredInterfacePerPanel)
{
    std::vector<std::string> all;
    for (const Device& d : GetParam().devices) {
        addPanel(d.name, d.max, "0\n", d.parent, d.type);
        all.push_back(d.name);
    }
    EXPECT_EQ(listedNames(all), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SysfsListTest, testing::ValuesIn(listCases),
                         [](const testing::TestParamInfo<ListCase>& p) { return p.param.name; });

TEST_F(SysfsTest, maxBrightnessMissingSkipsTheDevice)
{
    tree.addBacklight("virtual/backlight", "nomax", {{"brightness", "3\n"}, {"type", "raw\n"}});
    addPanel("withmax", "10\n", "3\n", "virtual/backlight");
    EXPECT_EQ(listedNames({"nomax", "withmax"}), std::vector<std::string>{"withmax"});
}

TEST_F(SysfsTest, noBacklightClassIsAnEmptyList)
{
    SysfsDisplayServices bare(QStringLiteral("/nonexistent-sysfs-root"), nullptr);
    std::uint32_t count = 99;
    Id ids[16] {};
    EXPECT_TRUE(bare.activeDisplayList(16, ids, &count));
    EXPECT_EQ(count, 0u);
}

TEST_F(SysfsTest, listStopsAtCapacity)
{
    for (int i = 0; i < 18; ++i)
        addPanel("panel" + std::string(1, static_cast<char>('a' + i)), "10", "0", "virtual/backlight");
    const std::vector<Id> all = list();
    EXPECT_EQ(all.size(), 16u);
    const std::vector<Id> three = list(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(std::vector<Id>(all.begin(), all.begin() + 3), three);
}

TEST_F(SysfsTest, idsStayWithTheirDeviceAndAGoneDeviceFailsCleanly)
{
    addPanel("a_panel", "100\n", "10\n", "virtual/backlight");
    addPanel("b_panel", "100\n", "20\n", "virtual/backlight");
    const std::vector<Id> first = list();
    ASSERT_EQ(first.size(), 2u);
    const Id a = first[0];
    const Id b = first[1];

    tree.removeBacklight("a_panel");
    addPanel("c_panel", "100\n", "30\n", "virtual/backlight");
    const std::vector<Id> second = list();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], b);
    EXPECT_NE(second[1], a);
    EXPECT_NE(second[1], b);
    EXPECT_EQ(read(b), 0.2f);
    EXPECT_EQ(read(second[1]), 0.3f);

    // The removed device: every call fails, and the write creates nothing in its place.
    EXPECT_EQ(read(a), std::nullopt);
    EXPECT_FALSE(services->writeBrightness(a, 0.5f));
    EXPECT_EQ(tree.attribute("a_panel", "brightness"), "<missing>");
    EXPECT_TRUE(session->calls.empty());

    // An id never handed out.
    EXPECT_FALSE(services->hasCurrentMode(0));
    EXPECT_FALSE(services->hasCurrentMode(1000));
    EXPECT_EQ(read(1000), std::nullopt);
    EXPECT_FALSE(services->writeBrightness(1000, 0.5f));
}

TEST_F(SysfsTest, deviceReplacedUnderItsNameIsTakenAfresh)
{
    addPanel("intel_backlight", "100\n", "50\n");
    addPanel("acpi_video0", "100\n", "50\n", gpu0 + "/backlight", "firmware\n");
    EXPECT_EQ(listedNames({"intel_backlight", "acpi_video0"}), std::vector<std::string>{"acpi_video0"});
    const Id firmware = list().front();
    ASSERT_TRUE(services->writeBrightness(firmware, 0.123f));

    // The same name, now a raw device of another card with another range: both are listed, and
    // the old write's record does not make its raw step read as 0.123.
    tree.removeBacklight("acpi_video0");
    addPanel("acpi_video0", "1000\n", "12\n", gpu1 + "/drm/card1/card1-eDP-2");
    EXPECT_EQ(list().front(), firmware);
    EXPECT_FLOAT_EQ(read(firmware).value_or(-1.0f), 0.012f);
    EXPECT_EQ(listedNames({"intel_backlight", "acpi_video0"}),
              (std::vector<std::string>{"acpi_video0", "intel_backlight"}));
}

// ---------------------------------------------------------------------------------------------
// Whether the panel is on.

struct ModeCase {
    std::string name;
    std::string type;
    std::optional<std::string> connectorEnabled;
    std::optional<std::string> blPower;
    bool expected;
};

void PrintTo(const ModeCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<ModeCase> modeCases = {
    {"rawEnabledConnector", "raw", "enabled\n", std::nullopt, true},
    {"rawDisabledConnector", "raw", "disabled\n", std::nullopt, false},
    {"rawNoConnectorAttribute", "raw", std::nullopt, std::nullopt, true},
    {"rawPoweredDown", "raw", "enabled\n", "4\n", false},
    {"rawPoweredUp", "raw", "enabled", "0", true},
    {"firmwarePoweredUp", "firmware", std::nullopt, "0\n", true},
    {"firmwarePoweredDown", "firmware", std::nullopt, "1\n", false},
    {"unreadablePowerState", "firmware", std::nullopt, "on\n", false},
};

class SysfsModeTest : public SysfsTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(SysfsModeTest, panelIsOnUnlessItsConnectorOrPowerSaysOff)
{
    const ModeCase& c = GetParam();
    const std::string parent = c.type == "raw" ? gpu0Connector : gpu0 + "/backlight";
    tree.addBacklight(parent, "panel", {{"max_brightness", "100"}, {"brightness", "50"}, {"type", c.type + "\n"}});
    if (c.connectorEnabled)
        tree.writeFile("devices/" + parent + "/enabled", *c.connectorEnabled);
    if (c.blPower)
        tree.setAttribute("panel", "bl_power", *c.blPower);
    EXPECT_EQ(services->hasCurrentMode(onlyDisplay()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SysfsModeTest, testing::ValuesIn(modeCases),
                         [](const testing::TestParamInfo<ModeCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Writing: value to raw step, and the value read back.

struct WriteCase {
    std::uint32_t max;
    float value;
    std::uint32_t expectedRaw;
};

void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << c.value << " on max " << c.max;
}

const float infinity = std::numeric_limits<float>::infinity();

const std::vector<WriteCase> writeCases = {
    // The floor is max(1, round(max / 100)): 0.0 and anything under it land on the lowest lit step.
    {1, 0.0f, 1}, {1, 0.4f, 1}, {1, 0.6f, 1}, {1, 1.0f, 1},
    {15, 0.0f, 1}, {15, 0.05f, 1}, {15, 0.3f, 5}, {15, 0.5f, 8}, {15, 1.0f, 15},
    {255, 0.0f, 3}, {255, 0.01f, 3}, {255, 0.0625f, 16}, {255, 0.5f, 128}, {255, 0.999f, 255},
    {96000, 0.0f, 960}, {96000, 0.0625f, 6000}, {96000, 0.3f, 28800}, {96000, 0.123456f, 11852},
    {96000, 1.0f, 96000},
    // Handed on unchanged by the caller; the device can only take its own range.
    {255, 1.5f, 255}, {255, infinity, 255}, {255, -0.25f, 3}, {255, -infinity, 3},
};

class SysfsWriteTest : public SysfsTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(SysfsWriteTest, writesTheRoundedStepAndReadsBackTheValueWritten)
{
    const WriteCase& c = GetParam();
    addPanel("panel", std::to_string(c.max) + "\n", "0\n");
    const Id id = onlyDisplay();
    ASSERT_TRUE(services->writeBrightness(id, c.value));
    EXPECT_EQ(std::stoul(tree.attribute("panel", "brightness")), c.expectedRaw);
    const std::optional<float> back = read(id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(bits(*back), bits(c.value)) << "read back " << *back;
    EXPECT_TRUE(session->calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SysfsWriteTest, testing::ValuesIn(writeCases));

TEST_F(SysfsTest, outsideChangeReadsAsRawOverMax)
{
    addPanel("panel", "15\n", "15\n");
    const Id id = onlyDisplay();
    ASSERT_TRUE(services->writeBrightness(id, 0.3f));
    EXPECT_EQ(tree.attribute("panel", "brightness"), "5");
    EXPECT_EQ(read(id), 0.3f);

    tree.setAttribute("panel", "brightness", "7\n");
    const std::optional<float> outside = read(id);
    ASSERT_TRUE(outside.has_value());
    EXPECT_FLOAT_EQ(*outside, 7.0f / 15.0f);
}

TEST_F(SysfsTest, nanWritesNothing)
{
    addPanel("panel", "255\n", "100\n");
    const Id id = onlyDisplay();
    EXPECT_FALSE(services->writeBrightness(id, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(tree.attribute("panel", "brightness"), "100\n");
    EXPECT_TRUE(session->calls.empty());
    EXPECT_FLOAT_EQ(read(id).value_or(-1.0f), 100.0f / 255.0f);
}

// ---------------------------------------------------------------------------------------------
// Reading what the device holds.

struct ReadCase {
    std::string name;
    std::string brightness;
    std::string max;
    std::optional<float> expected;
};

void PrintTo(const ReadCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<ReadCase> readCases = {
    {"withNewlines", "100\n", "255\n", 100.0f / 255.0f},
    {"withoutNewlines", "100", "255", 100.0f / 255.0f},
    {"mixed", "96000", "96000\n", 1.0f},
    {"zero", "0\n", "15\n", 0.0f},
    {"textValue", "full\n", "255\n", std::nullopt},
    {"emptyValue", "", "255\n", std::nullopt},
    {"negativeValue", "-3\n", "255\n", std::nullopt},
};

class SysfsReadTest : public SysfsTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(SysfsReadTest, readsBrightnessOverMax)
{
    addPanel("panel", GetParam().max, GetParam().brightness);
    const std::optional<float> value = read(onlyDisplay());
    ASSERT_EQ(value.has_value(), GetParam().expected.has_value());
    if (value) {
        EXPECT_FLOAT_EQ(*value, *GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SysfsReadTest, testing::ValuesIn(readCases),
                         [](const testing::TestParamInfo<ReadCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// When the file cannot be written directly.

struct FallbackCase {
    std::string name;
    int directError;
    bool sessionAccepts;
    bool expectedResult;
    bool expectedSessionCall;
};

void PrintTo(const FallbackCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<FallbackCase> fallbackCases = {
    {"noAccessGoesToSession", EACCES, true, true, true},
    {"notPermittedGoesToSession", EPERM, true, true, true},
    {"sessionRefuses", EACCES, false, false, true},
    {"kernelRejectsValue", EINVAL, true, false, false},
    {"driverGone", ENXIO, true, false, false},
    {"fileVanished", ENOENT, true, false, false},
};

class SysfsFallbackTest : public SysfsTest, public testing::WithParamInterface<FallbackCase> {};

TEST_P(SysfsFallbackTest, onlyAccessErrorsAskTheSession)
{
    const FallbackCase& c = GetParam();
    addPanel("intel_backlight", "15\n", "15\n");
    const Id id = onlyDisplay();
    directWriteError = c.directError;
    session->accepts = c.sessionAccepts;

    EXPECT_EQ(services->writeBrightness(id, 0.3f), c.expectedResult);
    ASSERT_EQ(session->calls.size(), c.expectedSessionCall ? 1u : 0u);
    if (c.expectedSessionCall) {
        EXPECT_EQ(session->calls[0].subsystem, QStringLiteral("backlight"));
        EXPECT_EQ(session->calls[0].name, QStringLiteral("intel_backlight"));
        EXPECT_EQ(session->calls[0].value, 5u);
    }
    // Reported back only when the write went through; otherwise the device's own value.
    EXPECT_EQ(read(id), c.expectedResult ? 0.3f : 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, SysfsFallbackTest, testing::ValuesIn(fallbackCases),
                         [](const testing::TestParamInfo<FallbackCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// A write that would change nothing is not made; one that would is, whatever happened outside.

TEST_F(SysfsTest, theStepOfOurLastWriteIsNotWrittenAgain)
{
    addPanel("panel", "15\n", "15\n");
    const Id id = onlyDisplay();
    ASSERT_TRUE(services->writeBrightness(id, 0.3f));
    ASSERT_EQ(directWrites, 1);

    // Read just before, as the panel operations do; then without that read.
    EXPECT_EQ(read(id), 0.3f);
    EXPECT_TRUE(services->writeBrightness(id, 0.3f));
    EXPECT_TRUE(services->writeBrightness(id, 0.3f));
    EXPECT_EQ(directWrites, 1);

    // Another value with the same step: nothing written, but it is what reads back.
    EXPECT_TRUE(services->writeBrightness(id, 0.31f));
    EXPECT_EQ(directWrites, 1);
    EXPECT_EQ(bits(read(id).value_or(-1.0f)), bits(0.31f));

    EXPECT_TRUE(services->writeBrightness(id, 0.5f));
    EXPECT_EQ(directWrites, 2);
    EXPECT_EQ(tree.attribute("panel", "brightness"), "8");
}

// Adopting an outside change writes back the step just read: left out as well, so that it cannot
// land over a newer change; without that read, the device is written.
TEST_F(SysfsTest, theStepJustReadIsNotWrittenBack)
{
    addPanel("panel", "15\n", "15\n");
    const Id id = onlyDisplay();
    ASSERT_TRUE(services->writeBrightness(id, 0.3f));
    tree.setAttribute("panel", "brightness", "9\n");
    EXPECT_EQ(read(id), 0.6f);
    EXPECT_TRUE(services->writeBrightness(id, 0.6f));
    EXPECT_EQ(directWrites, 1);
    EXPECT_EQ(bits(read(id).value_or(-1.0f)), bits(0.6f));

    tree.setAttribute("panel", "brightness", "12\n");
    EXPECT_TRUE(services->writeBrightness(id, 0.8f));
    EXPECT_EQ(directWrites, 2);
}

// Each path by which the device may come to hold another step than ours before the write.
struct OutsideCase {
    std::string name;
    bool readOnThisThread;  // the caller reads before the write
    bool readOnAnotherThread; // the watcher reads after that
    bool changeAfterTheRead;  // the outside change comes after the reads, not before
    std::chrono::milliseconds pause; // between the reads and the write
};

void PrintTo(const OutsideCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<OutsideCase> outsideCases = {
    {"seenByTheCallersRead", true, false, false, std::chrono::milliseconds(0)},
    {"noReadBefore", false, false, false, std::chrono::milliseconds(0)},
    {"afterTheWatchersRead", false, true, true, std::chrono::milliseconds(0)},
    {"afterTheCallersThenTheWatchersRead", true, true, true, std::chrono::milliseconds(0)},
    {"longAfterTheCallersRead", true, false, true, std::chrono::milliseconds(80)},
};

class SysfsOutsideChangeTest : public SysfsTest, public testing::WithParamInterface<OutsideCase> {};

TEST_P(SysfsOutsideChangeTest, anOutsideChangeIsWrittenOver)
{
    const OutsideCase& c = GetParam();
    addPanel("panel", "15\n", "15\n");
    const Id id = onlyDisplay();
    ASSERT_TRUE(services->writeBrightness(id, 0.3f));
    const auto change = [&] { tree.setAttribute("panel", "brightness", "7\n"); };
    if (!c.changeAfterTheRead)
        change();
    if (c.readOnThisThread) {
        ASSERT_TRUE(read(id).has_value());
    }
    if (c.readOnAnotherThread)
        std::thread([&] { EXPECT_TRUE(read(id).has_value()); }).join();
    if (c.changeAfterTheRead)
        change();
    std::this_thread::sleep_for(c.pause);

    EXPECT_TRUE(services->writeBrightness(id, 0.3f));
    EXPECT_EQ(directWrites, 2);
    EXPECT_EQ(tree.attribute("panel", "brightness"), "5");
}

INSTANTIATE_TEST_SUITE_P(Cases, SysfsOutsideChangeTest, testing::ValuesIn(outsideCases),
                         [](const testing::TestParamInfo<OutsideCase>& p) { return p.param.name; });

TEST_F(SysfsTest, aDragThroughTheOverlayRangeAsksTheSessionOnce)
{
    addPanel("intel_backlight", "96000\n", "48000\n");
    directWriteError = EACCES;
    const PanelBrightness panel(*services);
    for (int i = 0; i < 50; ++i)
        panel.setBrightness(0.0625f);
    ASSERT_EQ(session->calls.size(), 1u);
    EXPECT_EQ(session->calls[0].value, 6000u);

    // The brightness keys moved the panel meanwhile: the next call restores it.
    tree.setAttribute("intel_backlight", "brightness", "30000\n");
    panel.setBrightness(0.0625f);
    panel.setBrightness(0.0625f);
    ASSERT_EQ(session->calls.size(), 2u);
    EXPECT_EQ(session->calls[1].value, 6000u);

    // Refused: nothing was written, so the next call asks again.
    session->accepts = false;
    panel.setBrightness(0.5f);
    panel.setBrightness(0.5f);
    EXPECT_EQ(session->calls.size(), 4u);
}

// A class entry that links out of the devices tree is none of the kernel's devices: writing
// through it would write wherever the link leads.
TEST_F(SysfsTest, anEntryLinkingOutsideTheDevicesTreeIsNeitherListedNorWritten)
{
    addPanel("intel_backlight", "96000\n", "0\n");
    const std::string outside = tree.root() + "/../outside-" + std::to_string(::getpid());
    std::filesystem::create_directories(outside);
    struct Removed {
        std::string path;
        ~Removed() { std::filesystem::remove_all(path); }
    } removed { outside };
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"beside", "../../elsewhere/beside"},            // beside devices/, inside the tree
        {"climbing", "../../devices/../elsewhere/up"},   // through devices/ and out again
        {"absolute", outside},                           // out of the tree altogether
    };
    for (const auto& [name, target] : entries) {
        const std::string directory = target.starts_with('/') ? target : tree.root() + "/class/backlight/" + target;
        std::filesystem::create_directories(directory);
        for (const auto& [attribute, value] : SysfsTree::Attributes {{"max_brightness", "100\n"}, {"brightness", "5\n"}, {"type", "firmware\n"}})
            std::ofstream(directory + "/" + attribute) << value;
        std::filesystem::create_directory_symlink(target, tree.root() + "/class/backlight/" + name);
    }
    // Firmware entries would be preferred over the raw panel if they were taken for devices.
    EXPECT_EQ(listedNames({"intel_backlight"}), std::vector<std::string>{"intel_backlight"});
    const PanelBrightness panel(*services);
    EXPECT_EQ(panel.setBrightness(1.0f), PanelBrightness::WriteOutcome::Written);
    for (const auto& [name, target] : entries) {
        const std::string directory = target.starts_with('/') ? target : tree.root() + "/class/backlight/" + target;
        std::ifstream in(directory + "/brightness");
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "5\n") << name << " was written";
    }
}

// ---------------------------------------------------------------------------------------------
// The listing is kept while no device event concerns backlights.

std::string fields(std::initializer_list<std::string> parts)
{
    std::string event;
    for (const std::string& part : parts)
        event += part + '\0';
    return event;
}

// Plays the kernel's device-event socket: each datagram is one event.
class SysfsEventsTest : public SysfsTest {
protected:
    SysfsEventsTest()
    {
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        m_kernel = pair[1];
        services = std::make_unique<SysfsDisplayServices>(QString::fromStdString(tree.root()), nullptr,
                                                          SysfsDisplayServices::writeAttributeFile,
                                                          SysfsDisplayServices::deviceEventsFrom(pair[0]));
    }
    ~SysfsEventsTest() override { ::close(m_kernel); }

    void send(const std::string& event)
    {
        ASSERT_EQ(::send(m_kernel, event.data(), event.size(), 0), static_cast<ssize_t>(event.size()));
    }

    // The event the kernel sends when a backlight device comes or goes.
    static std::string backlightEvent(const std::string& action, const Device& d)
    {
        const std::string path = "/devices/" + d.parent + "/" + d.name;
        return action + "@" + path + std::string("\0ACTION=", 8) + action + std::string("\0DEVPATH=", 9) + path
            + std::string("\0SUBSYSTEM=backlight\0SEQNUM=4711", 31) + std::string(1, '\0');
    }

    void add(const Device& d) { addPanel(d.name, d.max, "0\n", d.parent, d.type); }

private:
    int m_kernel = -1;
};

TEST_F(SysfsEventsTest, backlightEventsTellTheListingToLookAgain)
{
    add(intel);
    EXPECT_EQ(listedNames({"intel_backlight"}), std::vector<std::string>{"intel_backlight"});

    // No event yet: the listing as it was.
    add(acpiVideo);
    EXPECT_EQ(listedNames({"intel_backlight", "acpi_video0"}), std::vector<std::string>{"intel_backlight"});
    send(backlightEvent("add", acpiVideo));
    EXPECT_EQ(listedNames({"intel_backlight", "acpi_video0"}), std::vector<std::string>{"acpi_video0"});

    tree.removeBacklight("acpi_video0");
    send(backlightEvent("remove", acpiVideo));
    EXPECT_EQ(listedNames({"intel_backlight", "acpi_video0"}), std::vector<std::string>{"intel_backlight"});
}

// A write goes to the displays that answered before, without looking at each again, until a
// device event says they may have changed; a brightness announcement says nothing of the devices.
TEST_F(SysfsEventsTest, theAnsweringDisplaysAreKeptUntilADeviceEventSaysOtherwise)
{
    add(intel);
    add(amdgpu);
    const std::string otherConnector = "devices/" + gpu1 + "/drm/card1/card1-eDP-2/enabled";
    tree.writeFile(otherConnector, "disabled\n");
    const PanelBrightness panel(*services);
    const auto writtenTo = [&](float value) {
        tree.setAttribute("intel_backlight", "brightness", "0\n");
        tree.setAttribute("amdgpu_bl1", "brightness", "0\n");
        panel.setBrightness(value);
        std::vector<std::string> names;
        for (const std::string name : {"intel_backlight", "amdgpu_bl1"})
            if (tree.attribute(name, "brightness") != "0\n")
                names.push_back(name);
        return names;
    };
    EXPECT_EQ(writtenTo(0.5f), std::vector<std::string>{"intel_backlight"});

    tree.writeFile(otherConnector, "enabled\n");
    EXPECT_EQ(writtenTo(0.6f), std::vector<std::string>{"intel_backlight"}) << "looked at the devices again";
    send(fields({"change@/devices/" + intel.parent + "/intel_backlight", "ACTION=change", "SUBSYSTEM=backlight",
                 "SOURCE=sysfs"}));
    EXPECT_EQ(writtenTo(0.7f), std::vector<std::string>{"intel_backlight"}) << "a brightness change voided the list";
    send(fields({"change@/devices/" + gpu1 + "/drm/card1", "ACTION=change", "SUBSYSTEM=drm", "HOTPLUG=1"}));
    EXPECT_EQ(writtenTo(0.8f), (std::vector<std::string>{"intel_backlight", "amdgpu_bl1"}));

    // A display whose write fails is looked at again, with every other, at the next write.
    tree.writeFile(otherConnector, "disabled\n");
    std::filesystem::remove(tree.root() + "/devices/" + intel.parent + "/intel_backlight/brightness");
    tree.setAttribute("amdgpu_bl1", "brightness", "0\n");
    EXPECT_EQ(panel.setBrightness(0.9f), PanelBrightness::WriteOutcome::Written);
    EXPECT_NE(tree.attribute("amdgpu_bl1", "brightness"), "0\n") << "the kept list was not used";
    EXPECT_EQ(writtenTo(1.0f), std::vector<std::string>{"intel_backlight"});
}

// The brightness file is held open between writes while events come; a file that went without
// one, and came back, is written through the new file.
TEST_F(SysfsEventsTest, aBrightnessFileReplacedWithoutAnEventIsWrittenThroughTheNewOne)
{
    add(intel);
    const Id id = onlyDisplay();
    ASSERT_TRUE(services->writeBrightness(id, 0.5f));
    const std::string file = tree.root() + "/devices/" + intel.parent + "/intel_backlight/brightness";
    std::filesystem::remove(file);
    tree.setAttribute("intel_backlight", "brightness", "0\n");
    EXPECT_TRUE(services->writeBrightness(id, 0.25f));
    EXPECT_EQ(tree.attribute("intel_backlight", "brightness"), "24000");
}

TEST_F(SysfsEventsTest, backlightAndDrmEventsAreAnnouncedOthersAreNot)
{
    add(intel);
    std::mutex mutex;
    std::condition_variable changed;
    int announced = 0;
    ASSERT_TRUE(services->announceChanges([&] {
        std::lock_guard lock(mutex);
        ++announced;
        changed.notify_all();
    }));
    const auto waitFor = [&](int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return announced >= count; });
    };
    // The reader thread hands them on without any listing.
    send(fields({"change@/devices/x/power_supply/BAT0", "ACTION=change", "SUBSYSTEM=power_supply"}));
    send(fields({"change@/devices/x/backlight/b", "ACTION=change", "SUBSYSTEM=backlight", "SOURCE=hotkey"}));
    ASSERT_TRUE(waitFor(1));
    send(fields({"change@/devices/x/drm/card0", "ACTION=change", "SUBSYSTEM=drm", "HOTPLUG=1"}));
    ASSERT_TRUE(waitFor(2));
    // Read by a listing before the reader thread gets to it: announced all the same.
    send(fields({"add@/devices/x/backlight/c", "ACTION=add", "SUBSYSTEM=backlight"}));
    (void)list();
    ASSERT_TRUE(waitFor(3));
    std::lock_guard lock(mutex);
    EXPECT_EQ(announced, 3);
}

struct EventCase {
    std::string name;
    std::string event;
    bool expectedLookAgain;
};

void PrintTo(const EventCase& c, std::ostream* out)
{
    *out << c.name;
}


const std::vector<EventCase> eventCases = {
    {"backlight", fields({"change@/devices/x/backlight/b", "ACTION=change", "SUBSYSTEM=backlight"}), true},
    // Every brightness change of the class, ours included, names its source: no device changed.
    {"brightnessAnnounced", fields({"change@/devices/x/backlight/b", "ACTION=change", "SUBSYSTEM=backlight", "SOURCE=sysfs"}), false},
    {"drmHotplug", fields({"change@/devices/x/drm/card0", "ACTION=change", "SUBSYSTEM=drm", "HOTPLUG=1"}), true},
    {"unterminatedLastField", fields({"add@/devices/x/b", "ACTION=add"}) + "SUBSYSTEM=backlight", true},
    // A libudev re-broadcast: its header, then the same fields.
    {"udevFormat", std::string("libudev\0\xfe\xed\xca\xfe", 12) + fields({"ACTION=add", "SUBSYSTEM=backlight"}), true},
    {"tooLongToRead", fields({"change@/devices/x", "SUBSYSTEM=power_supply", std::string(5000, 'x')}), true},
    {"battery", fields({"change@/devices/x/power_supply/BAT0", "ACTION=change", "SUBSYSTEM=power_supply"}), false},
    {"otherSubsystemNamedAlike", fields({"add@/devices/x", "SUBSYSTEM=backlight_led"}), false},
    {"backlightOnlyInThePath", fields({"add@/devices/x/backlight/input0", "SUBSYSTEM=input"}), false},
};

class SysfsEventCaseTest : public SysfsEventsTest, public testing::WithParamInterface<EventCase> {};

TEST_P(SysfsEventCaseTest, onlyEventsThatConcernBacklightsCount)
{
    add(intel);
    ASSERT_EQ(list().size(), 1u);
    add(amdgpu);
    send(GetParam().event);
    EXPECT_EQ(list().size(), GetParam().expectedLookAgain ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SysfsEventCaseTest, testing::ValuesIn(eventCases),
                         [](const testing::TestParamInfo<EventCase>& p) { return p.param.name; });

TEST(SysfsKernelEvents, comeFromTheKernelOnlyWhereTheyCanArrive)
{
    // This process runs in the initial namespaces, as a desktop session does.
    const std::unique_ptr<SysfsDisplayServices::DeviceChanges> events = SysfsDisplayServices::kernelDeviceEvents();
    ASSERT_NE(events, nullptr);
    EXPECT_TRUE(events->mayHaveChanged()) << "the first listing must read the directory";
    // This machine has no backlight or DRM device to announce anything.
    EXPECT_FALSE(events->mayHaveChanged());

    // A sandbox with its own user and network namespaces gets no device events at all. The child
    // is made by clone with the new namespaces, as fork then unshare needs a process with a single
    // thread and a sanitizer's runtime may run one of its own.
    const long child = ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, 0L);
    ASSERT_GE(child, 0) << "clone with new user and network namespaces failed, errno " << errno;
    if (child == 0)
        ::_exit(SysfsDisplayServices::kernelDeviceEvents() == nullptr ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(child), &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "events taken where none arrive";
}

// ---------------------------------------------------------------------------------------------
// The watcher reads while the main thread writes: a read must never catch the device between
// our write and its record, which would look like an outside change.

TEST_F(SysfsTest, concurrentReadsOnlySeeValuesWritten)
{
    addPanel("panel", "15\n", "0\n");
    // A sysfs attribute changes at once; a regular file written with O_TRUNC is empty for a
    // moment. Replacing the file by rename gives the tree the kernel's behaviour.
    SysfsDisplayServices atomic(QString::fromStdString(tree.root()), nullptr,
                                [](SysfsDisplayServices::AttributeFile& file, std::string_view text) {
                                    const std::string& path = file.path();
                                    const std::string next = path + ".next";
                                    std::ofstream(next, std::ios::trunc) << text;
                                    return std::rename(next.c_str(), path.c_str()) == 0 ? 0 : errno;
                                });
    Id ids[16] {};
    std::uint32_t count = 0;
    ASSERT_TRUE(atomic.activeDisplayList(16, ids, &count));
    ASSERT_EQ(count, 1u);

    std::atomic<bool> done {false};
    std::vector<float> unexpected;
    std::thread watcher([&] {
        while (!done.load()) {
            float value = 0.0f;
            if (!atomic.readBrightness(ids[0], &value))
                unexpected.push_back(-1.0f);
            else if (bits(value) != bits(0.0f) && bits(value) != bits(0.3f) && bits(value) != bits(0.7f))
                unexpected.push_back(value);
            // Leaves the writer a chance at the lock; the real watcher reads ten times a second.
            std::this_thread::sleep_for(std::chrono::microseconds(5));
        }
    });
    int failedWrites = 0;
    for (int i = 0; i < 2000; ++i)
        failedWrites += atomic.writeBrightness(ids[0], i % 2 == 0 ? 0.3f : 0.7f) ? 0 : 1;
    done = true;
    watcher.join();
    EXPECT_EQ(failedWrites, 0);
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " reads saw another value, e.g. " << unexpected.front();
}

} // namespace
