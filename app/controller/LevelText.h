#pragma once

#include <QString>

// The level as people read it: a whole percentage of the slider's travel, 0 % at the bottom
// (0.0) and 100 % at full backlight (2.0), so that 50 % (1.0) is the lowest backlight without
// darkening. Below 50 % the picture is darkened, above it the backlight rises.
//
// The percentage is level × 50, rounded to the nearest whole number, except where rounding would
// hide which part of the range the level is in: a darkened level (above 0.01, below 1.0) reads
// 1 % to 49 %, a level between 1.0 and 2.0 reads 51 % to 99 %. 0.01 and below read 0 %; NaN, no
// level, reads 0 % too.
int levelPercent(float level);

// The level's percentage as the tray icon's tooltip shows it after the program's name ("45%", which
// the tray shows as "Solvane — 45%").
QString levelPercentText(float level);
