#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QRect>
#include <QRectF>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

class RandrGamma;
class WaylandLayerOverlay;

// The dimming overlay: a borderless, click-through top-level window over every screen whose
// black content is shown at the layer opacity, so the whole picture darkens by that much.
//
// It must never take the keyboard focus from the application the user is typing in, never
// catch a mouse event, and never paint the screen solid black.
//
// One interface, two ways to darken, chosen by what the session offers and followed as it
// changes. With a compositing manager (an owner of _NET_WM_CM_S<n>) it is a plain X window of
// its own on the application's X connection, not a Qt window: its darkness is its background
// pixel, which the X server paints itself, so a change of opacity sends a few bytes and no
// pixels, and mapping it never disturbs Qt's popups (an open menu stays open when the overlay
// comes up). Being no QWidget, hiding the application's windows never touches it. Without a
// compositor (where a translucent X window would come out opaque) the window stays unmapped and
// the same darkening goes to the gamma ramps of every CRTC (RandrGamma), which it writes back
// when it is ordered out, when a compositor takes over and when it is destroyed. A compositor
// that starts or exits, and monitors that come and go, are followed as the X server announces
// them, on a connection of the overlay's own. On a Wayland session whose compositor has the
// layer shell, no X window is made and a layer surface per output does the work instead
// (WaylandLayerOverlay): there the X11 input shape does not reach the compositor, and an
// XWayland overlay would take every click. Without an X connection (Qt's offscreen platform) it
// only holds its state. Main thread only.
class OverlayWindow : public QObject {
    Q_OBJECT

public:
    // A new overlay covering exactly `frame` (global desktop coordinates, device-independent
    // pixels), not shown, with layer opacity 0.0. Before anything else, gamma ramps left dark by
    // a process that ended without restoring them (the state file in $XDG_RUNTIME_DIR) are
    // written back. Null only when no window can be made (an X server without a 32-bit
    // TrueColor visual, or one that refuses the window).
    static std::unique_ptr<OverlayWindow> windowWithFrame(const QRectF& frame);

    ~OverlayWindow() override;

    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return false; }

    // Shows the darkening from now on, until orderOut. With a compositor: maps the window and
    // raises it above every top-level window there is now (panels and menus too; one mapped or
    // raised later lies above it until the next call), without activating it and without moving
    // the keyboard focus. Without one: the window stays unmapped (one still up is taken down)
    // and the gamma ramps carry the layer opacity. A compositor that starts or exits later moves
    // the darkening to the window or back to the ramps by itself.
    void makeKeyAndOrderFront();
    // Takes the darkening off screen: unmaps the window, writes the kept gamma ramps back and
    // removes their state file. Sends nothing when nothing is on screen.
    void orderOut();
    // Whether the darkening is on screen: shown by makeKeyAndOrderFront and not ordered out,
    // through the window or the gamma ramps. False without a compositor on a server without
    // gamma ramps.
    bool isOverlayVisible() const;
    // The overlay has no content that could take keys: this requests nothing from the window
    // system, and the X input focus never moves to the overlay.
    void makeContentViewFirstResponder();

    // The black layer's opacity, 0.0 (clear) to 1.0 (black). Values outside are clamped when
    // shown. The window shows it in steps of 1/255 and the X server is told only when the shown
    // step changes; the gamma ramps show it exactly, as the kept ramps scaled by (1 - opacity),
    // 0.0 being the kept ramps themselves. While on screen, the darkening changes at most once a
    // frame of the primary screen: the first change in a frame shows at once, the last one at
    // the start of the next frame, the ones between never (no screen could show them).
    void setLayerOpacity(float opacity);
    float layerOpacity() const;

    // Moves and resizes the overlay to cover exactly `frame` (as windowWithFrame), keeping its
    // opacity and whether it is on screen; the screens changed.
    void setFrame(const QRectF& frame);
    // The frame, as whole device-independent pixels.
    QRect geometry() const { return m_frame; }
    // The X window (0 without an X connection), for tests and window rules.
    quint32 nativeWindowId() const { return m_window; }
    // Whether the darkening is in the gamma ramps now (for tests).
    bool darkensThroughGamma() const;

    // Whether translucent windows are blended on this display. On X11: a compositing manager
    // owns _NET_WM_CM_S<n> for the default screen n. On platforms without X11 (the offscreen
    // platform of the unit tests) always true. One round trip to the X server (two the first
    // time).
    static bool compositingAvailable();

    // The file in which the kept gamma ramps wait while they are changed:
    // $XDG_RUNTIME_DIR/solvane-gamma-<display>.<screen>, one per X screen.
    static QString gammaStateFile();

private:
    explicit OverlayWindow(const QRectF& frame);
    // Creates the X window with its roles; false when the server offers no ARGB visual or
    // refuses the window.
    bool createNativeWindow(const QRectF& frame);
    void applyWindowRoles();
    // Opens the connection on which the compositor's selection and the CRTCs are followed, and
    // recovers ramps a killed process left behind.
    void openWatch();
    void readWatch();
    void watchEvent(const void* event);
    // Puts the darkening where the session can show it now.
    void showThroughWindow();
    void showThroughGamma();
    void compositorChanged();
    bool compositorRuns() const;
    // Maps the window once the compositor that has just started redirects the windows.
    void settleCompositor();
    bool windowsRedirected();
    void unmap();
    // Shows the layer opacity on whichever way darkens now.
    void showLayerOpacity();

    QRect m_frame;
    float m_layerOpacity = 0.0f;
    // Ordered front and not out since.
    bool m_wanted = false;
    bool m_mapped = false;
    // Whether a compositor ran at the last look.
    bool m_compositor = false;
    quint32 m_window = 0;
    quint32 m_colormap = 0;
    // The background pixel the X window has now: premultiplied black at the shown alpha.
    quint32 m_pixel = 0;
    // When the darkening last changed on screen, and the change waiting for the next frame.
    QElapsedTimer m_sinceRedraw;
    QTimer m_nextFrame;
    // The overlay's own X connection for the events it follows, its reader, and the gamma
    // ramps written through it.
    xcb_connection_t* m_watch = nullptr;
    std::unique_ptr<QSocketNotifier> m_watchNotifier;
    QTimer m_readQueued;
    uint8_t m_xfixesEvent = 0;
    uint8_t m_randrEvent = 0;
    std::unique_ptr<RandrGamma> m_gamma;
    // A compositor has just started: the window goes up once it redirects, and the ramps are
    // written back once it has drawn the window.
    QTimer m_compositorSettle;
    QElapsedTimer m_sinceCompositor;
    // A window of one pixel off the screen that shows whether the windows are redirected.
    quint32 m_probe = 0;
    QTimer m_gammaHandOver;
    // The backend of a Wayland session with a layer shell, or null on X11.
    std::unique_ptr<WaylandLayerOverlay> m_layerOverlay;
};
