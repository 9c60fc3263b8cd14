#pragma once

#include <QRectF>
#include <QWidget>

#include <memory>

// The dimming overlay: a borderless, click-through top-level window over every screen whose
// black content is drawn at the layer opacity, so the whole picture darkens by that much.
//
// It must never take the keyboard focus from the application the user is typing in, never
// catch a mouse event, and never paint the screen solid black: without a compositing manager
// (where a translucent X11 window would come out opaque) it stays unmapped instead.
// Main thread only.
class OverlayWindow : public QWidget {
    Q_OBJECT

public:
    // A new overlay covering exactly `frame` (global desktop coordinates), not shown, with layer
    // opacity 0.0. Null only when no window can be made.
    static std::unique_ptr<OverlayWindow> windowWithFrame(const QRectF& frame);

    ~OverlayWindow() override;

    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return false; }

    // Shows the overlay above every other window (panels and menus too) and raises it again,
    // without activating it. Does nothing while no compositor can blend it.
    void makeKeyAndOrderFront();
    // Takes the overlay off screen.
    void orderOut();
    // Whether the overlay is on screen.
    bool isOverlayVisible() const;
    // Gives the content view the focus within the overlay, never the application's focus.
    void makeContentViewFirstResponder();

    // The black layer's opacity, 0.0 (clear) to 1.0. Values outside are clamped when drawn.
    void setLayerOpacity(float opacity);
    float layerOpacity() const;

    // Whether translucent windows are blended on this display (on X11: a compositing manager
    // owns _NET_WM_CM_S<screen>).
    static bool compositingAvailable();

protected:
    explicit OverlayWindow(const QRectF& frame);
    void paintEvent(QPaintEvent* event) override;

private:
    float m_layerOpacity = 0.0f;
};
