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

QString statusToolTip(float level)
{
    //: The tray icon's tooltip: %1 the program's name, %2 the level as a whole percentage.
    return QCoreApplication::translate("StatusItem", "%1 — %2%")
        .arg(QStringLiteral("Solvane"), QString::number(levelPercent(level)));
}
