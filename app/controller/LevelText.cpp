#include "LevelText.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {
constexpr double darkRangeBound = 0.01;
constexpr float lowestBacklightLevel = 1.0f;
constexpr float fullLevel = 2.0f;
constexpr double percentPerLevel = 50.0;
} // namespace

int levelPercent(float level)
{
    if (std::isnan(level) || static_cast<double>(level) <= darkRangeBound)
        return 0;
    if (level >= fullLevel)
        return 100;
    if (level == lowestBacklightLevel)
        return 50;
    const int rounded = static_cast<int>(std::lround(static_cast<double>(level) * percentPerLevel));
    return level < lowestBacklightLevel ? std::clamp(rounded, 1, 49) : std::clamp(rounded, 51, 99);
}

QString levelPercentText(float level)
{
    //: The level as the tray icon's tooltip shows it after the program's name: a whole percentage.
    return QCoreApplication::translate("StatusItem", "%1%").arg(levelPercent(level));
}
