#include "TrayStatusItem.h"

#include <gtest/gtest.h>

namespace {

// A 1280 × 800 screen whose panel, 40 px thick, stands on one edge: the available area leaves it
// out, and the host's position lies on the panel.
struct PlacementCase {
    const char* name;
    QRect area;
    QPoint at;
    QPoint expected;
};

constexpr QSize popup { 300, 60 };

const PlacementCase placementCases[] = {
    { "bottomPanel", { 0, 0, 1280, 760 }, { 600, 780 }, { 600, 700 } },
    { "bottomPanelRightCorner", { 0, 0, 1280, 760 }, { 1260, 790 }, { 980, 700 } },
    { "topPanel", { 0, 40, 1280, 760 }, { 600, 20 }, { 600, 40 } },
    { "leftPanel", { 40, 0, 1240, 800 }, { 20, 400 }, { 40, 400 } },
    { "rightPanel", { 0, 0, 1240, 800 }, { 1260, 400 }, { 940, 400 } },
    // A host that gives a point just outside its panel already.
    { "aboveABottomPanel", { 0, 0, 1280, 760 }, { 600, 759 }, { 600, 699 } },
    { "inTheMiddle", { 0, 0, 1280, 800 }, { 600, 300 }, { 600, 300 } },
};

struct Placement : testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, thePopupLiesJustOutsideThePanelAndInsideTheArea)
{
    const PlacementCase& c = GetParam();
    const QPoint at = TrayStatusItem::popupPosition(c.at, popup, c.area);
    EXPECT_EQ(at, c.expected) << at.x() << "," << at.y();
    EXPECT_TRUE(c.area.contains(QRect(at, popup)));
}

INSTANTIATE_TEST_SUITE_P(Tray, Placement, testing::ValuesIn(placementCases),
                         [](const testing::TestParamInfo<PlacementCase>& param) { return param.param.name; });

} // namespace
