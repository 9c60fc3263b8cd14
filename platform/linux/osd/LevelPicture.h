#pragma once

#include <QPalette>
#include <QPixmap>
#include <QSize>

class QPainter;

// The picture of the level display, the same on every backend: the sun, a bar of the 0 to 2
// scale filled up to the level with a mark at 1.0 (where the darkening begins), and the
// percentage, in the colours of `palette`.
namespace LevelPicture {
inline constexpr QSize size { 300, 64 };
inline constexpr int sunSize = 32;

// Paints into (0, 0, size), which must be the painter's area.
void paint(QPainter& painter, const QPalette& palette, const QFont& font, const QPixmap& sun, float level, int percent);
} // namespace LevelPicture
