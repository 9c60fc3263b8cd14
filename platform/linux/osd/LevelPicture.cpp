/*
 * Paints the level display in layers, later fills covering earlier ones. The sun and the
 * percentage take their places at the two ends, and the bar gets the width left between them.
 */
#include "LevelPicture.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
constexpr int margin = 16;
constexpr int barHeight = 8;
constexpr float scaleTop = 2.0f;
} // namespace

void LevelPicture::paint(QPainter& painter, const QPalette& palette, const QFont& font, const QPixmap& sun, float level,
                         int percent)
{
    const QRect area(QPoint(0, 0), size);
    painter.fillRect(area, palette.window());
    painter.setPen(palette.mid().color());
    // A one-pixel outline reaches one pixel past its rectangle, so 299 by 63 keeps the right and
    // bottom edges inside 300 by 64.
    painter.drawRect(area.adjusted(0, 0, -1, -1));

    const int middle = area.height() / 2;
    painter.drawPixmap(margin, middle - sunSize / 2, sun);

    painter.setFont(font);
    const QString text = QString::number(percent) + QLatin1Char('%');
    // Room for the widest usual text, so the bar keeps its length as the digits change.
    const int textWidth = QFontMetrics(font).horizontalAdvance(QStringLiteral("100%"));
    const QRect textRect(area.width() - margin - textWidth, 0, textWidth, area.height());
    painter.setPen(palette.windowText().color());
    painter.drawText(textRect, Qt::AlignRight | Qt::AlignVCenter, text);

    const int barLeft = margin + sunSize + margin;
    const QRect bar(barLeft, middle - barHeight / 2, textRect.left() - margin - barLeft, barHeight);
    painter.fillRect(bar, palette.mid());
    // Level 0.5 gives 0.25, or 42 pixels of a 168-pixel bar; levels above 2 fill it. The mark at
    // half width stands for 1.0 only while scaleTop is 2.
    const float fraction = std::clamp(level / scaleTop, 0.0f, 1.0f);
    const int filled = static_cast<int>(std::lround(static_cast<float>(bar.width()) * fraction));
    painter.fillRect(QRect(bar.topLeft(), QSize(filled, bar.height())), palette.highlight());
    // The mark at 1.0, reaching above and below the bar.
    const int mark = bar.left() + bar.width() / 2;
    painter.fillRect(QRect(mark - 1, bar.top() - 4, 2, bar.height() + 8), palette.windowText());
}
