#pragma once

#include "Darkening.h"
#include "FramePacer.h"
#include "PeerCpuTime.h"

#include <QObject>
#include <QString>

#include <chrono>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class QSocketNotifier;
struct wl_buffer;
struct wl_callback;
struct wl_compositor;
struct wl_display;
struct wl_output;
struct wl_registry;
struct wl_shm;
struct wl_surface;
struct wp_single_pixel_buffer_manager_v1;
struct wp_viewport;
struct wp_viewporter;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

// The dimming overlay of a Wayland session whose compositor offers the wlroots layer shell
// (sway, KWin, Hyprland, ...): one layer surface per output on the overlay layer, anchored to
// all four edges, with no exclusive zone, no keyboard interactivity and an explicitly empty
// input region, whose whole content is one black pixel at the overlay opacity, scaled to the
// output by the compositor.
//
// It must never take input: every pointer event goes to what lies below, and the keyboard
// focus stays where it was. A surface without an input region takes input all over, so the
// empty region is set on every surface before its first commit.
//
// It is a Wayland client of its own (a connection to the compositor beside Qt's, which runs on
// XWayland), served from the main thread's event loop. An opacity change sends one pixel to
// every output, whatever its size. Outputs that appear while it is up get a surface; outputs
// that go lose theirs; a surface the compositor closes is made again. Main thread only.
class WaylandLayerOverlay final : public QObject, public Darkening {
    Q_OBJECT

public:
    // The Wayland display of this session (WAYLAND_DISPLAY), or null when the session is not
    // Wayland (WAYLAND_DISPLAY unset or XDG_SESSION_TYPE not "wayland").
    static const char* sessionDisplay();
    // The overlay on the compositor of `display` (a socket name or path, as WAYLAND_DISPLAY),
    // not shown, at opacity 0.0; null when the compositor cannot be reached, or it lacks the
    // layer shell, wl_compositor, wp_viewporter or both ways of making a one-pixel buffer (the
    // single-pixel buffer manager, wl_shm). One round trip to the compositor, two with outputs.
    // `frameWaitLimit`: how long a change waits at most for the frame callback of the one before
    // (a compositor that draws no frame, an output off, must not hold the changes for good).
    static std::unique_ptr<WaylandLayerOverlay> connectTo(
        const char* display, std::chrono::milliseconds frameWaitLimit = std::chrono::milliseconds(100));

    ~WaylandLayerOverlay() override;
    WaylandLayerOverlay(const WaylandLayerOverlay&) = delete;
    WaylandLayerOverlay& operator=(const WaylandLayerOverlay&) = delete;

    // The surfaces cover their outputs, whatever the frame.
    void setFrame(const QRectF&) override { }
    // Puts a surface on every output (none is sent for outputs that have one). The compositor
    // stacks layer surfaces of the overlay layer above every window and panel.
    void show() override;
    // Destroys the surfaces; sends nothing when none is up.
    void hide() override;
    bool isShown() const override { return m_shown; }

    // 0.0 (clear) to 1.0 (black); values outside are clamped, in steps of 1/255. The compositor
    // is sent a new pixel only when the step changes, and only while the overlay is shown; at
    // most one per frame it draws (a change made before it has drawn the last one waits for
    // its frame callback, and the newest of those is sent then).
    void setOpacity(float opacity) override;
    float opacity() const override { return m_opacity; }
    // A screen is the output of that name (wl_output's name, as XWayland names its RandR
    // outputs); its surface gets a pixel of its own at its step. Paced like setOpacity().
    void setScreenOpacity(const QString& screen, std::optional<float> opacity) override;
    bool darkensScreensApart() const override { return true; }
    Way way() const override { return Way::layerSurface; }

    // The number of outputs with a surface that the compositor has configured: for tests.
    int configuredSurfaces() const;
    // Sends what is pending and waits until the compositor has handled it and every event that
    // follows has been dispatched. False when the connection has failed or the compositor has not
    // answered within the main thread's bound.
    bool roundTrip();

    struct Output;

private:
    WaylandLayerOverlay(wl_display* display, std::chrono::milliseconds frameWaitLimit);
    bool bindGlobals();
    void addOutput(uint32_t name, uint32_t version);
    void removeOutput(uint32_t name);
    void makeSurface(Output& output);
    void destroySurface(Output& output);
    void showOn(Output& output);
    // A one-pixel buffer of premultiplied black at `alpha` (0 to 255); null when it cannot be made.
    wl_buffer* makePixel(int alpha) const;
    // The pixel `output` shows: the shared one, or its own where its screen is darkened apart.
    wl_buffer* pixelFor(Output& output);
    bool drawPixel();
    void dropFrameCallback();
    void serve();
    void flush();

    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
    static void globalRemove(void* data, wl_registry* registry, uint32_t name);
    static void configure(void* data, zwlr_layer_surface_v1* surface, uint32_t serial, uint32_t width, uint32_t height);
    static void closed(void* data, zwlr_layer_surface_v1* surface);
    static void outputName(void* data, wl_output* output, const char* name);
    static void frameDone(void* data, wl_callback* callback, uint32_t time);

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_compositor* m_compositor = nullptr;
    wl_shm* m_shm = nullptr;
    wp_viewporter* m_viewporter = nullptr;
    wp_single_pixel_buffer_manager_v1* m_singlePixel = nullptr;
    zwlr_layer_shell_v1* m_layerShell = nullptr;
    std::vector<std::unique_ptr<Output>> m_outputs;
    std::unique_ptr<QSocketNotifier> m_notifier;

    float m_opacity = 0.0f;
    // The alpha of the pixel shown, 0 to 255, and the buffer holding it (null before the first).
    int m_alpha = 0;
    wl_buffer* m_pixel = nullptr;
    bool m_shown = false;
    // The frame callback of the last change, until the compositor has drawn it.
    wl_callback* m_frame = nullptr;
    std::map<QString, float> m_screenOpacities;
    // The compositor's time spent, where it runs here and shows it.
    std::unique_ptr<PeerCpuTime> m_compositorCpu;
    FramePacer m_pacer;
};
