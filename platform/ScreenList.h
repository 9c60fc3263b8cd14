#pragma once

#include <QList>
#include <QRectF>

#include <optional>

// The screens attached now, their frames in global desktop coordinates (x, y, width, height).
// Main thread only.
class ScreenList {
public:
    virtual ~ScreenList() = default;

    // The frame of the main (primary) screen, or nothing when there is none.
    virtual std::optional<QRectF> mainScreenFrame() const = 0;

    // The frames of all screens, in the platform's order.
    virtual QList<QRectF> screenFrames() const = 0;
};

// The smallest rectangle containing both; a rectangle with zero or negative width or height
// is ignored, and two such rectangles give the zero rectangle.
QRectF unionRect(const QRectF& a, const QRectF& b);

// Screens as Qt reports them.
class QtScreenList final : public ScreenList {
public:
    std::optional<QRectF> mainScreenFrame() const override;
    QList<QRectF> screenFrames() const override;
};
