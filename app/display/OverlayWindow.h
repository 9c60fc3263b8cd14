#pragma once

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QObject>
#include <QRect>
#include <QRectF>
#include <QTimer>

#include <memory>

class WaylandLayerOverlay;

// The dimming overlay: a borderless, click-through top-level window over every screen whose
// black content is shown at the layer opacity, so the whole picture darkens by that much.
//
// It must never take the keyboard focus from the application the user is typing in, never
// catch a mouse event, and never paint the screen solid black: without a compositing manager
// (where a translucent X11 window would come out opaque) it stays unmapped instead, and it
// unmaps itself when the compositor goes away while it is up.
//
// On X11 it is a plain X window of its own on the application's X connection, not a Qt window:
// its darkness is its background pixel, which the X server paints itself, so a change of
// opacity sends a few bytes and no pixels, and mapping it never disturbs Qt's popups (an open
// menu stays open when the overlay comes up). Being no QWidget, hiding the application's
// windows never touches it. Without an X connection (Qt's offscreen platform) it only holds
// its state. On a Wayland session whose compositor has the layer shell, the X window is never
// made and a layer surface per output does the work instead (WaylandLayerOverlay): there the
// X11 input shape does not reach the compositor, and an XWayland overlay would take every
// click. Main thread only.
class OverlayWindow : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // A new overlay covering exactly `frame` (global desktop coordinates, device-independent
    // pixels), not shown, with layer opacity 0.0. Null only when no window can be made (an X
    // server without a 32-bit TrueColor visual, or one that refuses the window).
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
    // Takes the overlay off screen; sends nothing when it is not on screen.
    void orderOut();
    // Whether the overlay is on screen (shown by makeKeyAndOrderFront and not ordered out or
    // taken down for want of a compositor). False after makeKeyAndOrderFront without one.
    bool isOverlayVisible() const;
    // The overlay has no content that could take keys: this requests nothing from the window
    // system, and the X input focus never moves to the overlay.
    void makeContentViewFirstResponder();

    // The black layer's opacity, 0.0 (clear) to 1.0 (black). Values outside are clamped when
    // shown, in steps of 1/255; the X server is told only when the shown step changes. While the
    // overlay is on screen the X server redraws it, and the compositor the whole screen, at most
    // once a frame of the primary screen: the first change in a frame shows at once, the last
    // one at the start of the next frame, the ones between never (no screen could show them).
    void setLayerOpacity(float opacity);
    float layerOpacity() const;

    // The frame given at creation, as whole device-independent pixels.
    QRect geometry() const { return m_frame; }
    // The X window (0 without an X connection), for tests and window rules.
    quint32 nativeWindowId() const { return m_window; }

    // Whether translucent windows are blended on this display. On X11: a compositing manager
    // owns _NET_WM_CM_S<n> for the default screen n. On platforms without X11 (the offscreen
    // platform of the unit tests) always true. One round trip to the X server (two the first
    // time).
    static bool compositingAvailable();

private:
    explicit OverlayWindow(const QRectF& frame);
    // Creates the X window with its roles; false when the server offers no ARGB visual or
    // refuses the window.
    bool createNativeWindow(const QRectF& frame);
    void applyWindowRoles();
    void unmap();
    // Gives the X window the background of the layer opacity, and redraws it when it is mapped.
    void showLayerOpacity();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    // Finds the compositor and watches its selection window for destruction; false when none.
    bool watchCompositor();

    QRect m_frame;
    float m_layerOpacity = 0.0f;
    bool m_mapped = false;
    quint32 m_window = 0;
    quint32 m_colormap = 0;
    // The background pixel the X window has now: premultiplied black at the shown alpha.
    quint32 m_pixel = 0;
    // When the mapped window was last redrawn, and the redraw waiting for the next frame.
    QElapsedTimer m_sinceRedraw;
    QTimer m_nextFrame;
    // The compositing manager's selection window being watched (X11 only), or 0.
    quint32 m_compositorWindow = 0;
    // The backend of a Wayland session with a layer shell, or null on X11.
    std::unique_ptr<WaylandLayerOverlay> m_layerOverlay;
};
