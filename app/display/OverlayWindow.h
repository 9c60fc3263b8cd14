#pragma once

#include <QAbstractNativeEventFilter>
#include <QRectF>
#include <QWidget>

#include <memory>

// The dimming overlay: a borderless, click-through top-level window over every screen whose
// black content is drawn at the layer opacity, so the whole picture darkens by that much.
//
// It must never take the keyboard focus from the application the user is typing in, never
// catch a mouse event, and never paint the screen solid black: without a compositing manager
// (where a translucent X11 window would come out opaque) it stays unmapped instead, and it
// unmaps itself when the compositor goes away while it is up.
// Main thread only.
class OverlayWindow : public QWidget, private QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // A new overlay covering exactly `frame` (global desktop coordinates, device-independent
    // pixels), not shown, with layer opacity 0.0. Null only when no window can be made.
    static std::unique_ptr<OverlayWindow> windowWithFrame(const QRectF& frame);

    ~OverlayWindow() override;

    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return false; }

    // Shows the overlay and raises it above every top-level window there is now (panels and
    // menus too; one mapped or raised later lies above it until the next call), without
    // activating it and without moving the keyboard focus. On X11 it first asks whether a
    // compositing manager runs: when none does, nothing is shown (and an overlay still up is
    // taken down), so a compositor started later is picked up by the next call.
    void makeKeyAndOrderFront();
    // Takes the overlay off screen; harmless when it is not on screen.
    void orderOut();
    // Whether the overlay is on screen (shown by makeKeyAndOrderFront and not ordered out or
    // taken down for want of a compositor). False after makeKeyAndOrderFront without one.
    bool isOverlayVisible() const;
    // Gives the content view the focus within the overlay, never the application's focus: the
    // overlay window is never activated and the X input focus does not move.
    void makeContentViewFirstResponder();

    // The black layer's opacity, 0.0 (clear) to 1.0 (black). Values outside are clamped when
    // drawn; the layer is repainted only when the value changes.
    void setLayerOpacity(float opacity);
    float layerOpacity() const;

    // Whether translucent windows are blended on this display. On X11: a compositing manager
    // owns _NET_WM_CM_S<n> for the default screen n. On platforms without X11 (the offscreen
    // platform of the unit tests) always true. One round trip to the X server (two the first
    // time).
    static bool compositingAvailable();

protected:
    explicit OverlayWindow(const QRectF& frame);
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Maps the window, clear unless ordered front, before a popup of the application maps.
    void holdForPopup();
    // Unmaps a window held for popups once the last popup has closed, unless ordered front.
    void releaseAfterPopup();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    // Finds the compositor and watches its selection window for destruction; false when none.
    bool watchCompositor();
    void applyWindowRoles();

    float m_layerOpacity = 0.0f;
    // Ordered front (and not out since). While a popup is open the window may be mapped without
    // being ordered front: it then draws nothing.
    bool m_orderedFront = false;
    // The compositing manager's selection window being watched (X11 only), or 0.
    quint32 m_compositorWindow = 0;
};
