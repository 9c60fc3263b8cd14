/*
 * Checks how one brightness level is divided between the panel's backlight and a darkening
 * overlay. A level goes in through the harness's drag, and the tests read back the panel writes,
 * the overlay's opacity and visibility, the stored level and the controller's last value. Up to
 * 0.01 the panel goes to 0 and the overlay is left alone; above that, up to 1.0, the panel holds
 * 0.0625 and the overlay darkens; above 1.0 the overlay is cleared and the panel gets the level
 * minus 1. Which range the previous level was in also matters, for the skip flag and for the calls
 * made to the darkening.
 */
#include "ControllerHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A connected controller with its overlay, before start-up: no watcher runs.
struct Mapping : testing::Test {
    ControllerHarness& h = ControllerHarness::create(ControllerHarness::onePanel(0.5f));

    void SetUp() override
    {
        // Start-up is skipped, so the window is put in by hand, over the fake darkening whose
        // recorded calls are compared below.
        h.controller->window = OverlayWindow::windowWithFrame(*h.darkening, QRectF(0, 0, 640, 480));
        ASSERT_TRUE(h.controller->window);
    }
    OverlayWindow& overlay() { return *h.controller->window; }
    void apply(float level) { h.drag(level); }
};

// The next single-precision values above the two bounds, to show on which side each bound itself
// falls. Initialised in order of definition, so they must stay above the tables that read them.
const float justAbove001 = std::nextafter(0.01f, 1.0f);
const float justAbove1 = std::nextafter(1.0f, 2.0f);

struct LevelCase {
    const char* name;
    float level;
    // 0 up to 0.01, a fixed 0.0625 up to 1.0, then level − 1: 1.5 gives 0.5.
    float panel;
    float opacity; // 0.9 × (1 − level), every step in single precision: exact to the bit
    // True at exactly 1.0 as well, where the opacity is already 0: the range decides this, not the
    // opacity.
    bool overlayShown;
};

// Each row gets a new fixture. The 0 opacity in the two dark rows is therefore the starting value
// left alone; the formula would give 0.9 at level 0.
const LevelCase levelCases[] = {
    { "zero", 0.0f, 0.0f, 0.0f, false },
    { "floatNearest001", 0.01f, 0.0f, 0.0f, false },
    { "justAbove001", justAbove001, 0.0625f, 0x1.c83126p-1f, true },
    // Multiplied in double precision, 0.1 and 0.55 would come out 0.81000000 and 0.40500000.
    { "tenth", 0.1f, 0.0625f, 0x1.9eb85p-1f, true },
    { "oneTwoThree", 0.123f, 0.0625f, 0x1.941f2p-1f, true },
    { "half", 0.5f, 0.0625f, 0.45f, true },
    { "fiftyFive", 0.55f, 0.0625f, 0x1.9eb85p-2f, true },
    { "one", 1.0f, 0.0625f, 0.0f, true },
    { "justAboveOne", justAbove1, 0.00000011920929f, 0.0f, false },
    { "oneAndASixteenth", 1.0625f, 0.0625f, 0.0f, false },
    { "oneAndAHalf", 1.5f, 0.5f, 0.0f, false },
    { "two", 2.0f, 1.0f, 0.0f, false },
};

// Mapping is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
struct LevelTable : Mapping, testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTable, writesPanelAndOverlay)
{
    const LevelCase& c = GetParam();
    apply(c.level);

    // Comparing the entire list also catches a second write of the same value.
    EXPECT_EQ(h.panelWrites(), std::vector<float> { c.panel });
    // Comparing bits tells 0.0 from -0.0, which == on floats does not.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(h.controller->windowOpacity()), std::bit_cast<std::uint32_t>(c.opacity))
        << h.controller->windowOpacity();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(overlay().layerOpacity()), std::bit_cast<std::uint32_t>(c.opacity));
    EXPECT_EQ(overlay().isOverlayVisible(), c.overlayShown);
    // Kept as given, not as the panel value: 1.5 is stored as 1.5 while the panel gets 0.5.
    EXPECT_EQ(h.storedLevel(), c.level);
    EXPECT_EQ(h.controller->lastValue, c.level);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelTable, testing::ValuesIn(levelCases),
                         CaseName());

// What the controller asks of the darkening behind the overlay, in order, as levels follow one
// another from a clear overlay that is not on screen: when it orders it front (only when it is
// not on screen), out, and which opacity it hands on, bit for bit.
struct DarkeningCase {
    const char* name;
    std::vector<float> levels;
    // The opacity comes before the show, so the overlay appears already at its new darkness.
    std::vector<FakeDarkening::Call> calls;
    bool canDarken = true;
};

using Kind = FakeDarkening::Kind;
// sameCalls compares the value and the rectangle for each kind, so the unused ones here and in the
// two constants below must equal what the fake records.
FakeDarkening::Call opacityCall(float value)
{
    return { Kind::opacity, value, {} };
}
const FakeDarkening::Call showCall { Kind::show, 0.0f, {} };
const FakeDarkening::Call hideCall { Kind::hide, 0.0f, {} };

// In the second row 0.5 gives 0.9 × 0.5 = 0.45 and a show, then 0.55 gives 0.405 and 0.1 gives
// 0.81 with no further show. From a clear overlay 1.5 and 2.0 hand on no opacity, as it is 0
// already, but each still orders out.
const DarkeningCase darkeningCases[] = {
    { "intoTheOverlayRange", { 0.5f }, { opacityCall(0.45f), showCall } },
    { "withinTheOverlayRangeOrdersFrontOnce", { 0.5f, 0.55f, 0.1f },
        { opacityCall(0.45f), showCall, opacityCall(0x1.9eb85p-2f), opacityCall(0x1.9eb85p-1f) } },
    { "sameOpacityIsNotHandedOnAgain", { 0.5f, 0.5f }, { opacityCall(0.45f), showCall } },
    { "outToTheBacklightClearsAndOrdersOut", { 0.5f, 1.5f }, { opacityCall(0.45f), showCall, opacityCall(0.0f), hideCall } },
    { "backlightLevelsOrderOutEachTime", { 1.5f, 2.0f }, { hideCall, hideCall } },
    { "theDarkRangeLeavesItAsItWas", { 0.5f, 0.0f, 0.01f }, { opacityCall(0.45f), showCall } },
    { "oneIsClearButOnScreen", { 0.5f, 1.0f }, { opacityCall(0.45f), showCall, opacityCall(0.0f) } },
    // Where nothing can darken the overlay is never on screen, so every level orders it front.
    { "aSessionThatCannotDarken", { 0.5f, 0.6f },
        { opacityCall(0.45f), showCall, opacityCall(0x1.70a3d4p-2f), showCall }, false },
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of DarkeningCase;
// without it a failing row would be printed as raw bytes.
void PrintTo(const DarkeningCase& c, std::ostream* os)
{
    *os << c.name;
}

// Opacities are printed in hexadecimal, so two values that differ only in the last bit still look
// different in a failure message: 0.45f reads 0x1.ccccccp-2.
std::string describe(const std::vector<FakeDarkening::Call>& calls)
{
    std::string text;
    for (const FakeDarkening::Call& call : calls) {
        switch (call.kind) {
        case Kind::frame: text += "frame "; break;
        case Kind::show: text += "show "; break;
        case Kind::hide: text += "hide "; break;
        case Kind::opacity: {
            std::array<char, 32> hex {};
            std::snprintf(hex.data(), hex.size(), "%a", static_cast<double>(call.value));
            text += std::string("opacity ") + hex.data() + ' ';
            break;
        }
        }
    }
    return text;
}

bool sameCalls(const std::vector<FakeDarkening::Call>& a, const std::vector<FakeDarkening::Call>& b)
{
    // With both end iterators given, lists of different lengths are unequal, so a missing or an
    // extra call fails too.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.kind == y.kind && std::bit_cast<std::uint32_t>(x.value) == std::bit_cast<std::uint32_t>(y.value)
            && x.rect == y.rect;
    });
}

struct DarkeningTable : Mapping, testing::WithParamInterface<DarkeningCase> {};

TEST_P(DarkeningTable, ordersTheDarkeningFrontAndOutWithTheOverlayOpacity)
{
    const DarkeningCase& c = GetParam();
    if (!c.canDarken)
        h.darkening->darkeningWay = Darkening::Way::none;
    // Drops whatever was recorded while the window was made, so the list begins with the first
    // level.
    h.darkening->calls.clear();
    for (const float level : c.levels)
        apply(level);
    EXPECT_TRUE(sameCalls(h.darkening->calls, c.calls))
        << "asked: " << describe(h.darkening->calls) << "\nwanted: " << describe(c.calls);
}

INSTANTIATE_TEST_SUITE_P(Levels, DarkeningTable, testing::ValuesIn(darkeningCases), CaseName());

struct SkipCase {
    const char* name;
    float previous;
    float level;
    bool armed;
};

// Armed when the previous level is exactly 0 or above 1.0 and the new one lies in the overlay
// range. 0.005 does not count as zero although it leaves the panel dark too, and 1.5 to 1.2 never
// enters the overlay range.
const SkipCase skipCases[] = {
    { "fromZero", 0.0f, 0.5f, true },
    { "fromDarkAboveZero", 0.005f, 0.5f, false },
    { "fromFloatNearest001", 0.01f, 0.5f, false },
    { "withinOverlay", 0.3f, 0.5f, false },
    { "fromExactlyOne", 1.0f, 0.5f, false },
    { "fromJustAboveOne", justAbove1, 0.5f, true },
    { "fromBacklight", 1.5f, 0.5f, true },
    { "backlightToBacklight", 1.5f, 1.2f, false },
    { "overlayToDark", 0.5f, 0.0f, false },
};

struct SkipTable : Mapping, testing::WithParamInterface<SkipCase> {};

TEST_P(SkipTable, armsOnlyWhenEnteringTheOverlayRangeFromZeroOrAboveOne)
{
    const SkipCase& c = GetParam();
    // Set directly, since reaching the previous level with apply could itself arm the flag, and
    // later levels do not disarm it.
    h.controller->lastValue = c.previous;
    apply(c.level);
    EXPECT_EQ(h.controller->skipNextDaemonCheck.load(), c.armed);
}

INSTANTIATE_TEST_SUITE_P(Skip, SkipTable, testing::ValuesIn(skipCases),
                         CaseName());

TEST_F(Mapping, darkRangeKeepsTheOverlayAsItWas)
{
    apply(0.5f);
    apply(0.0f);
    EXPECT_EQ(h.panel(), 0.0f);
    EXPECT_TRUE(overlay().isOverlayVisible());
    EXPECT_FLOAT_EQ(overlay().layerOpacity(), 0.45f);

    // The same dark level after a backlight level: now the overlay is out and clear, and stays so.
    apply(1.5f);
    apply(0.0f);
    EXPECT_FALSE(overlay().isOverlayVisible());
    EXPECT_EQ(overlay().layerOpacity(), 0.0f);

    apply(0.5f);
    EXPECT_TRUE(overlay().isOverlayVisible());
    EXPECT_FLOAT_EQ(overlay().layerOpacity(), 0.45f);
}

TEST_F(Mapping, repeatedLevelWritesPanelAndStoreAgainButLeavesTheLayer)
{
    apply(0.5f);
    overlay().setLayerOpacity(0.2f); // a layer change we did not make would survive
    // Moves the panel behind the controller's back. The second 0.0625 is written all the same,
    // whereas the layer keeps 0.2 because the computed opacity, 0.45, has not changed since the
    // last level.
    h.displays->setPanel(1, 0.3f);
    apply(0.5f);
    EXPECT_EQ(h.panelWrites(), (std::vector<float> { 0.0625f, 0.0625f }));
    EXPECT_EQ(overlay().layerOpacity(), 0.2f);
    EXPECT_EQ(h.storedLevel(), 0.5f);
}

TEST_F(Mapping, backlightLevelOrdersOutAnOverlayAlreadyOut)
{
    // Out from the start, and out again after a level in the overlay range and one above it.
    ASSERT_FALSE(overlay().isOverlayVisible());
    apply(1.5f);
    EXPECT_FALSE(overlay().isOverlayVisible());
    apply(0.5f);
    ASSERT_TRUE(overlay().isOverlayVisible());
    apply(1.5f);
    ASSERT_FALSE(overlay().isOverlayVisible());
    apply(1.6f);
    EXPECT_FALSE(overlay().isOverlayVisible());
    EXPECT_EQ(overlay().layerOpacity(), 0.0f);
}

TEST_F(Mapping, storeHoldsAFloatAfterTheRegisteredInteger)
{
    EXPECT_EQ(h.preferences->objectForKey(QStringLiteral("lastBrightness")).typeId(), QMetaType::Int);
    // 1.25 is exact in binary, so the comparison needs no tolerance.
    apply(1.25f);
    bool ok = false;
    EXPECT_EQ(h.preferences->floatForKey(QStringLiteral("lastBrightness"), &ok), 1.25f);
    EXPECT_TRUE(ok);
    EXPECT_EQ(h.storedLevel(), 1.25f);
}

TEST_F(Mapping, armedFlagStaysArmedThroughLaterCalls)
{
    apply(0.5f);
    ASSERT_TRUE(h.controller->skipNextDaemonCheck.load());
    // Passes through all three ranges, so neither leaving the overlay range nor coming back to it
    // clears the flag.
    for (const float level : { 0.4f, 0.0f, 1.5f, 0.7f, 2.0f })
        apply(level);
    EXPECT_TRUE(h.controller->skipNextDaemonCheck.load());
}

TEST_F(Mapping, withoutOverlayEverythingElseIsStillWritten)
{
    // A session where nothing can darken.
    static NoDarkening nothing;
    // Replaces the window from SetUp. The darkening is static because the controller still holds
    // this window after the test body has returned.
    h.controller->window = OverlayWindow::windowWithFrame(nothing, QRectF(0, 0, 640, 480));
    apply(0.5f);
    EXPECT_EQ(h.panelWrites(), std::vector<float> { 0.0625f });
    EXPECT_FLOAT_EQ(h.controller->windowOpacity(), 0.45f);
    EXPECT_EQ(h.controller->lastValue, 0.5f);
    EXPECT_EQ(h.storedLevel(), 0.5f);
}

TEST_F(Mapping, everyAnsweringDisplayIsWrittenOnce)
{
    auto displays = ControllerHarness::onePanel(0.2f);
    displays.push_back({ 2, true, true, true, 0.9f });
    // Differs from display 2 in its first flag, which is enough for it to get no write at all.
    displays.push_back({ 3, false, true, true, 0.9f });
    h.displays->setDisplays(displays);
    apply(1.75f);
    EXPECT_EQ(h.panelWrites(1), std::vector<float> { 0.75f });
    EXPECT_EQ(h.panelWrites(2), std::vector<float> { 0.75f });
    EXPECT_TRUE(h.panelWrites(3).empty());
}

} // namespace
