#pragma once

#include <QList>
#include <QObject>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>

class QScreen;

// The screens attached now, their frames in global desktop coordinates (x, y, width, height).
// Main thread only.
class ScreenList {
public:
    virtual ~ScreenList() = default;

    // The frame of the main (primary) screen, or nothing when there is none.
    virtual std::optional<QRectF> mainScreenFrame() const = 0;

    // The frames of all screens, in the platform's order.
    virtual QList<QRectF> screenFrames() const = 0;

    // From now on `handler` runs on the main thread after the screen set has changed: a screen
    // added or removed, one that moved or changed size, another primary screen. It replaces the
    // handler given before; an empty one stops the calls. The frames above give the new set.
    virtual void onScreensChanged(std::function<void()> handler) = 0;
};

// The smallest rectangle containing both; a rectangle with zero or negative width or height
// is ignored, and two such rectangles give the zero rectangle.
QRectF unionRect(const QRectF& a, const QRectF& b);

// Screens as Qt reports them.
class QtScreenList final : public ScreenList {
public:
    std::optional<QRectF> mainScreenFrame() const override;
    QList<QRectF> screenFrames() const override;
    void onScreensChanged(std::function<void()> handler) override;

private:
    void follow(QScreen* screen);

    std::function<void()> m_handler;
    // The receiver of Qt's screen signals; its connections end with it.
    std::unique_ptr<QObject> m_context;
};
