#pragma once

#include "OnScreenDisplay.h"

#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

class QIcon;
class QSocketNotifier;
struct wl_buffer;
struct wl_compositor;
struct wl_display;
struct wl_registry;
struct wl_shm;
struct wl_surface;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

// The program's own level display on a Wayland session whose compositor offers the wlroots
// layer shell (sway and other wlroots compositors; KWin, where Plasma's own display is used when
// plasmashell runs): a layer surface on the overlay layer, above every window and full-screen
// ones, anchored to the bottom edge with a clear strip below the picture, with no keyboard
// interactivity and an empty input region set before its first commit, so that it never takes
// the focus or a click. An XWayland window could not do that there: the X input shape does not
// reach the compositor.
//
// A Wayland client of its own beside Qt's XWayland connection, served from the main thread's
// event loop. The surface is made at showLevel and destroyed when the display goes; each change
// of the picture while it is up sends one shared-memory buffer of its pixels. Main thread only.
class WaylandOnScreenDisplay final : public OnScreenDisplay {
public:
    // The display of this session; null when the session is not Wayland (WAYLAND_DISPLAY unset or
    // XDG_SESSION_TYPE not "wayland") or its compositor lacks the layer shell, wl_compositor or
    // wl_shm. One round trip to the compositor.
    static std::unique_ptr<WaylandOnScreenDisplay> create(const QIcon& sun);
    // The same on the compositor of `display` (a socket name or path), whatever the session.
    static std::unique_ptr<WaylandOnScreenDisplay> connectTo(const char* display, const QIcon& sun);

    ~WaylandOnScreenDisplay() override;
    WaylandOnScreenDisplay(const WaylandOnScreenDisplay&) = delete;
    WaylandOnScreenDisplay& operator=(const WaylandOnScreenDisplay&) = delete;

    void showLevel(float level, int percent) override;
    void hideNow() override;
    // Up and configured by the compositor.
    bool isShown() const override { return m_surface && m_configured; }

    // The clear strip between the picture and the screen's bottom edge, in pixels.
    static constexpr int bottomGap = 100;
    // Sends what is pending and waits until the compositor has handled it and the events that
    // follow are dispatched: for tests. False when the connection has failed.
    bool roundTrip();

private:
    WaylandOnScreenDisplay(wl_display* display, const QIcon& sun);
    bool bindGlobals();
    void makeSurface();
    void destroySurface();
    // Sends the picture of the level now, once the surface is configured.
    void draw();
    void serve();
    void flush();

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    static void globalRemove(void* data, wl_registry* registry, uint32_t name);
    static void configure(void* data, zwlr_layer_surface_v1* surface, uint32_t serial, uint32_t width, uint32_t height);
    static void closed(void* data, zwlr_layer_surface_v1* surface);
    static void bufferReleased(void* data, wl_buffer* buffer);

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_compositor* m_compositor = nullptr;
    wl_shm* m_shm = nullptr;
    zwlr_layer_shell_v1* m_layerShell = nullptr;
    wl_surface* m_surface = nullptr;
    zwlr_layer_surface_v1* m_layerSurface = nullptr;
    bool m_configured = false;
    // Buffers sent and not given back yet.
    std::vector<wl_buffer*> m_buffers;
    std::unique_ptr<QSocketNotifier> m_notifier;

    QPixmap m_sun;
    QPalette m_palette;
    QFont m_font;
    float m_level = 0.0f;
    int m_percent = 0;
    QTimer m_hideTimer;
};
