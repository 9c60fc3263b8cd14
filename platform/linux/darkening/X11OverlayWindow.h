#pragma once

#include "Darkening.h"
#include "FramePacer.h"
#include "PeerCpuTime.h"
#include "X11ScreenDrawn.h"

#include <QRect>
#include <QString>

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Darkening through a translucent X window, for X sessions where a compositing manager blends
// it with what lies below: a plain X window of its own on the application's X connection, not
// a Qt window. Its darkness is its background pixel, which the X server paints itself, so a
// change of opacity sends a few bytes and no pixels, and mapping it never disturbs Qt's popups
// (an open menu stays open when the darkening comes up). Being no QWidget, hiding the
// application's windows never touches it.
//
// A screen darkened apart gets a child window over its area with a background pixel of its own:
// the compositor blends the whole tree as one picture, so the child's alpha replaces the
// desktop's there, and the window stays one window whose every redraw is a fill by the server.
// With no screen apart there are no children.
//
// Without a compositor the window would come out opaque black: whoever shows it knows that one
// runs (DarkeningSelector). Main thread only.
class X11OverlayWindow final : public Darkening {
public:
    // A window over `frame` (device-independent pixels, see setFrame), not mapped, clear; null
    // when the server offers no 32-bit TrueColor visual or refuses the window. `connection`
    // is the application's and outlives it.
    static std::unique_ptr<X11OverlayWindow> create(xcb_connection_t* connection, const QRectF& frame);
    ~X11OverlayWindow() override;

    void setFrame(const QRectF& frame) override;
    // Maps the window and raises it above every top-level window there is now (panels and
    // menus too; one mapped or raised later lies above it until the next call), without
    // activating it and without moving the keyboard focus.
    void show() override;
    // Unmaps the window; waitUntilHidden() waits until the unmap has reached the server.
    void hide() override;
    bool isShown() const override { return m_mapped; }
    void waitUntilHidden() override;
    // Shown in steps of 1/255; the X server is told only when the shown step changes.
    void setOpacity(float opacity) override;
    float opacity() const override { return m_opacity; }
    // A screen is the RandR output of that name (as Qt names its screens on X); its area is
    // where the server shows that output now, read again at every setFrame(). Paced like
    // setOpacity(); a screen that is not there now is darkened once it comes.
    void setScreenOpacity(const QString& screen, std::optional<float> opacity) override;
    bool darkensScreensApart() const override { return true; }
    Way way() const override { return Way::window; }

    // The X window, for tests and window rules.
    xcb_window_t id() const { return m_window; }
    // The window's place in the X server's pixels.
    QRect nativeGeometry() const { return m_native; }
    // The child window over `screen`'s area, XCB_NONE when it has none: for tests.
    xcb_window_t screenWindow(const QString& screen) const;

private:
    // A screen darkened apart, and its child window while the screen is there.
    struct ScreenArea {
        QString screen;
        float opacity = 0.0f;
        xcb_window_t window = XCB_WINDOW_NONE;
        uint32_t pixel = 0;
    };

    X11OverlayWindow(
        xcb_connection_t* connection, xcb_window_t window, xcb_colormap_t colormap, xcb_visualid_t visual);
    void applyWindowRoles();
    // Puts every screen's child over where its output is now, makes those of screens that came
    // and destroys those of screens that went.
    void placeScreenAreas();
    void destroyScreenArea(ScreenArea& area);
    // Sets the backgrounds of the window and of each screen's area to their opacities; false
    // when no shown step changed or the window is not mapped (the new backgrounds show at the
    // next map).
    bool drawOpacity();
    // Whether the X server has answered the round trip sent after the last redraw, which it
    // answers only once it has filled the window, and the compositor has drawn the screen since.
    bool redrawDone();
    // Starts looking at the compositor's pictures and the X server's time, once.
    void watchServer();
    void dropFence();

    xcb_connection_t* m_connection;
    xcb_window_t m_window;
    xcb_colormap_t m_colormap;
    xcb_visualid_t m_visual;
    QRect m_native;
    float m_opacity = 0.0f;
    bool m_mapped = false;
    // The background pixel the X window has now: premultiplied black at the shown alpha.
    uint32_t m_pixel = 0;
    std::vector<ScreenArea> m_areas;
    // The round trip after the last redraw, while its answer is outstanding.
    unsigned int m_fence = 0;
    bool m_fenceOut = false;
    // The compositor's picture after a redraw; none where the server cannot tell, or where the
    // screen did not follow redraws in a row (a compositor whose pictures Damage does not see).
    bool m_serverWatched = false;
    std::unique_ptr<X11ScreenDrawn> m_screenDrawn;
    int m_screenMissed = 0;
    std::unique_ptr<PeerCpuTime> m_serverCpu;
    FramePacer m_pacer;
};
