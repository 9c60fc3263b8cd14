// The panel operations over the in-memory display services: which displays answer, which value
// is read, which displays are written and with what.
#include "FakeDisplayServices.h"
#include "PanelBrightness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Display = FakeDisplayServices::Display;
using Id = FakeDisplayServices::DisplayId;

Display answering(Id id, float brightness)
{
    return {id, true, true, true, brightness};
}

Display withoutMode(Id id, float brightness)
{
    return {id, false, true, true, brightness};
}

Display unreadable(Id id, float brightness)
{
    return {id, true, false, true, brightness};
}

Display rejectingWrites(Id id, float brightness)
{
    return {id, true, true, false, brightness};
}

// Sixteen displays that do not answer, then one that would.
std::vector<Display> seventeenth()
{
    std::vector<Display> displays;
    for (Id id = 1; id <= 16; ++id)
        displays.push_back(unreadable(id, 0.5f));
    displays.push_back(answering(17, 0.9f));
    return displays;
}

struct Case {
    std::string name;
    bool listFails;
    std::vector<Display> displays;
    float expectedRead;
    float written;
    // The displays a write is attempted on, in order; each attempt carries `written` unchanged.
    std::vector<Id> expectedWrites;
    // Each display's brightness after the write: `written` where it was taken, the old one elsewhere.
    std::vector<Id> expectedChanged;
    // What the write came to, which decides what the user is told.
    PanelBrightness::WriteOutcome expectedOutcome;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

constexpr auto written = PanelBrightness::WriteOutcome::Written;
constexpr auto noPanel = PanelBrightness::WriteOutcome::NoPanel;
constexpr auto refused = PanelBrightness::WriteOutcome::Refused;

const std::vector<Case> cases = {
    {"noDisplay", false, {}, 0.0f, 0.5f, {}, {}, noPanel},
    {"failedList", true, {answering(1, 0.4f)}, 0.0f, 0.5f, {}, {}, noPanel},
    {"noModeOrUnreadable", false, {withoutMode(1, 0.4f), unreadable(2, 0.6f)}, 0.0f, 0.5f, {}, {}, noPanel},
    {"firstAnsweringIsRead", false, {withoutMode(1, 0.4f), answering(2, 0.7f), answering(3, 0.2f)}, 0.7f, 0.5f,
     {2, 3}, {2, 3}, written},
    {"twoDisplaysDifferentValues", false, {answering(1, 0.2f), answering(2, 0.8f)}, 0.2f, 0.5f, {1, 2}, {1, 2}, written},
    {"rejectedWriteDoesNotStopTheRest", false, {rejectingWrites(1, 0.2f), answering(2, 0.8f)}, 0.2f, 0.5f,
     {1, 2}, {2}, written},
    {"everyAnsweringRejects", false, {rejectingWrites(1, 0.2f), withoutMode(2, 0.4f), rejectingWrites(3, 0.8f)}, 0.2f,
     0.5f, {1, 3}, {}, refused},
    {"seventeenthNeitherReadNorWritten", false, seventeenth(), 0.0f, 0.5f, {}, {}, noPanel},
    {"aboveOneHandedOn", false, {answering(1, 0.3f)}, 0.3f, 1.5f, {1}, {1}, written},
    {"belowZeroHandedOn", false, {answering(1, 0.3f)}, 0.3f, -0.25f, {1}, {1}, written},
    // Reads as 0.0 like no display at all, but it answers, so it is written.
    {"panelAtZero", false, {answering(1, 0.0f)}, 0.0f, 0.0625f, {1}, {1}, written},
};

class PanelBrightnessTest : public testing::TestWithParam<Case> {};

TEST_P(PanelBrightnessTest, readsFirstAnsweringAndWritesEveryAnswering)
{
    const Case& c = GetParam();
    FakeDisplayServices services;
    services.setDisplays(c.displays);
    services.setListFails(c.listFails);
    const PanelBrightness panel(services);

    EXPECT_EQ(std::bit_cast<std::uint32_t>(panel.getBrightness()), std::bit_cast<std::uint32_t>(c.expectedRead))
        << "read " << panel.getBrightness();

    EXPECT_EQ(panel.setBrightness(c.written), c.expectedOutcome);

    std::vector<Id> attempted;
    for (const FakeDisplayServices::Write& w : services.writes()) {
        attempted.push_back(w.id);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(w.value), std::bit_cast<std::uint32_t>(c.written))
            << "display " << w.id << " was written " << w.value;
    }
    EXPECT_EQ(attempted, c.expectedWrites);

    for (const Display& before : c.displays) {
        const bool changed = std::find(c.expectedChanged.begin(), c.expectedChanged.end(), before.id)
            != c.expectedChanged.end();
        EXPECT_EQ(services.display(before.id)->brightness, changed ? c.written : before.brightness)
            << "display " << before.id;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelBrightnessTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

} // namespace
