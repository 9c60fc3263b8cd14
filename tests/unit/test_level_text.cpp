#include "KeyRespondingSlider.h"
#include "LevelText.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QLabel>
#include <QMenu>
#include <QWidgetAction>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// The program's images, linked from a static library, are registered only when asked for by name.
static void registerImages()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

struct PercentCase {
    const char* name;
    float level;
    int percent;
};

const float justAbove001 = std::nextafter(0.01f, 1.0f);
const float justBelowOne = std::nextafter(1.0f, 0.0f);
const float justAboveOne = std::nextafter(1.0f, 2.0f);
const float justBelowTwo = std::nextafter(2.0f, 0.0f);

const PercentCase percentCases[] = {
    { "zero", 0.0f, 0 },
    { "negative", -0.5f, 0 },
    { "darkBound", 0.01f, 0 },
    // Darkened, however little: never the 0 % of the lowest step.
    { "justAboveDarkBound", justAbove001, 1 },
    { "tenth", 0.1f, 5 },
    // 0.9f is 0.899999976 in single precision; × 50 in double rounds to 45, not 44.
    { "ninetyHundredths", 0.9f, 45 },
    { "half", 0.5f, 25 },
    // Still darkened: 49.5 would round up to the 50 % of an undarkened panel.
    { "ninetyNineHundredths", 0.99f, 49 },
    { "justBelowOne", justBelowOne, 49 },
    { "lowestBacklight", 1.0f, 50 },
    { "justAboveOne", justAboveOne, 51 },
    { "oneAndAHalf", 1.5f, 75 },
    { "oneAndNineTenths", 1.9f, 95 },
    // Not quite full: 99.5 would round up to the 100 % of the full backlight.
    { "oneAndNinetyNineHundredths", 1.99f, 99 },
    { "justBelowTwo", justBelowTwo, 99 },
    { "full", 2.0f, 100 },
    { "aboveFull", 2.5f, 100 },
    { "infinity", std::numeric_limits<float>::infinity(), 100 },
    { "nan", std::numeric_limits<float>::quiet_NaN(), 0 },
};

struct PercentTable : testing::TestWithParam<PercentCase> {};

TEST_P(PercentTable, readsAsThePartOfTheRangeItIsIn)
{
    EXPECT_EQ(levelPercent(GetParam().level), GetParam().percent) << GetParam().level;
}

INSTANTIATE_TEST_SUITE_P(Levels, PercentTable, testing::ValuesIn(percentCases),
                         [](const testing::TestParamInfo<PercentCase>& param) { return std::string(param.param.name); });

TEST(StatusToolTip, isTheWholePercentage)
{
    EXPECT_EQ(levelPercentText(0.9f), QStringLiteral("45%"));
    EXPECT_EQ(levelPercentText(2.0f), QStringLiteral("100%"));
    EXPECT_EQ(levelPercentText(0.0f), QStringLiteral("0%"));
}

} // namespace

namespace {

// The menu slider as a screen reader meets it: the track, named, its value the percentage.
TEST(SliderAccessibility, theTrackAnnouncesTheLevelAsAPercentage)
{
    KeyRespondingSlider slider;
    QSignalSpy actions(&slider, &KeyRespondingSlider::action);
    QAccessibleInterface* track = QAccessible::queryAccessibleInterface(slider.track());
    ASSERT_TRUE(track);
    EXPECT_EQ(track->role(), QAccessible::Slider);
    EXPECT_EQ(track->text(QAccessible::Name), QStringLiteral("Brightness"));
    QAccessibleValueInterface* value = track->valueInterface();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 100);

    for (const PercentCase& c : percentCases) {
        if (std::isnan(c.level))
            continue;
        slider.setFloatValue(c.level);
        const int shown = levelPercent(slider.floatValue());
        EXPECT_EQ(value->currentValue().toInt(), shown) << c.name;
        EXPECT_EQ(track->text(QAccessible::Value), QString::number(shown) + QLatin1Char('%')) << c.name;
    }
    EXPECT_EQ(actions.count(), 0) << "a set by the program is no move of the user's";

    // Set by assistive technology: the level, and the action as for a drag.
    value->setCurrentValue(45);
    EXPECT_EQ(slider.floatValue(), 0.9f);
    EXPECT_EQ(actions.count(), 1);
    EXPECT_EQ(track->text(QAccessible::Value), QStringLiteral("45%"));
}

// The suns and the percentage's width are made for the first showing, as the status menu shows
// the slider: both suns drawn, and "100%" fits in the font the menu gives it, however large.
TEST(SliderLook, theMenusFirstShowingHasTheSunsAndRoomForTheWholePercentage)
{
    registerImages();
    QMenu menu;
    QFont large = menu.font();
    large.setPixelSize(40);
    menu.setFont(large);
    auto* slider = new KeyRespondingSlider(&menu);
    auto* item = new QWidgetAction(&menu);
    item->setDefaultWidget(slider);
    menu.addAction(item);
    slider->setFloatValue(2.0f);

    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    QLabel* percentage = slider->percentageLabel();
    EXPECT_EQ(percentage->text(), QStringLiteral("100%"));
    EXPECT_GE(percentage->width(), percentage->fontMetrics().horizontalAdvance(QStringLiteral("100%")));
    int suns = 0;
    for (const QLabel* label : slider->findChildren<QLabel*>())
        if (label != percentage) {
            EXPECT_FALSE(label->pixmap().isNull());
            ++suns;
        }
    EXPECT_EQ(suns, 2);
    menu.close();
}

} // namespace
