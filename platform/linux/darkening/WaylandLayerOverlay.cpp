#include "WaylandLayerOverlay.h"

#include "WaylandLayerShell.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtGlobal>

#include <single-pixel-buffer-v1-client-protocol.h>
#include <viewporter-client-protocol.h>
#include <wayland-client-protocol.h>
#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ls = WaylandLayerShell;

struct WaylandLayerOverlay::Output {
    WaylandLayerOverlay* owner = nullptr;
    uint32_t name = 0; // of the global
    wl_output* output = nullptr;
    wl_surface* surface = nullptr;
    wp_viewport* viewport = nullptr;
    zwlr_layer_surface_v1* layerSurface = nullptr;
    bool configured = false;
    uint32_t width = 0;
    uint32_t height = 0;
    QString screen;          // wl_output's name; empty before version 4
    wl_buffer* attached = nullptr; // the pixel last committed
    bool attachedOwn = false;      // it is one of this output's own
    wl_buffer* ownPixel = nullptr; // at ownAlpha, while its screen is darkened apart
    int ownAlpha = -1;
};

namespace {

// How long the main thread waits for the compositor to answer a round trip: one that never
// answers must not hold the event loop.
constexpr std::chrono::milliseconds compositorBound { 2000 };

// The shown step of an opacity: what an 8-bit alpha channel can hold, as on X11.
int alphaOf(float opacity)
{
    const float clamped = std::fmin(std::fmax(opacity, 0.0f), 1.0f);
    return static_cast<int>(std::lround(255.0f * clamped));
}

uint32_t boundVersion(uint32_t offered, uint32_t wanted)
{
    return std::min(offered, wanted);
}

void release(wl_output* output)
{
    if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(output);
    else
        wl_output_destroy(output);
}

template <typename T>
T* bind(wl_registry* registry, uint32_t name, const wl_interface* interface, uint32_t version)
{
    return static_cast<T*>(wl_registry_bind(registry, name, interface, version));
}

} // namespace

const char* WaylandLayerOverlay::sessionDisplay()
{
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (!display || !*display || !session || std::strcmp(session, "wayland") != 0)
        return nullptr;
    return display;
}

std::unique_ptr<WaylandLayerOverlay> WaylandLayerOverlay::connectTo(
    const char* display, std::chrono::milliseconds frameWaitLimit)
{
    wl_display* connection = wl_display_connect(display);
    if (!connection)
        return nullptr;
    std::unique_ptr<WaylandLayerOverlay> overlay(new WaylandLayerOverlay(connection, frameWaitLimit));
    if (!overlay->bindGlobals())
        return nullptr;
    return overlay;
}

WaylandLayerOverlay::WaylandLayerOverlay(wl_display* display, std::chrono::milliseconds frameWaitLimit)
    : m_display(display)
    , m_pacer([this] { return drawPixel(); }, [] { return std::chrono::milliseconds(0); }, frameWaitLimit)
{
    // A compositor that renders in software spends a good part of a frame on each (KWin through
    // llvmpipe about 8 ms at 1280×800): held to a tenth of its time, as the X11 window is, the
    // darkening gets about twelve frames a second there and one a frame on a fast compositor.
    m_compositorCpu = PeerCpuTime::open(wl_display_get_fd(display));
    if (m_compositorCpu)
        m_pacer.limitServerShare(0.1, [this] { return m_compositorCpu->spent(); });
}

WaylandLayerOverlay::~WaylandLayerOverlay()
{
    m_notifier.reset();
    dropFrameCallback();
    for (const std::unique_ptr<Output>& output : m_outputs) {
        destroySurface(*output);
        release(output->output);
        if (output->ownPixel)
            wl_buffer_destroy(output->ownPixel);
    }
    if (m_pixel)
        wl_buffer_destroy(m_pixel);
    if (m_layerShell)
        ls::destroy(m_layerShell);
    if (m_singlePixel)
        wp_single_pixel_buffer_manager_v1_destroy(m_singlePixel);
    if (m_viewporter)
        wp_viewporter_destroy(m_viewporter);
    if (m_shm)
        wl_shm_destroy(m_shm);
    if (m_compositor)
        wl_compositor_destroy(m_compositor);
    if (m_registry)
        wl_registry_destroy(m_registry);
    wl_display_flush(m_display);
    wl_display_disconnect(m_display);
}

bool WaylandLayerOverlay::bindGlobals()
{
    static const wl_registry_listener listener = { &WaylandLayerOverlay::global, &WaylandLayerOverlay::globalRemove };
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &listener, this);
    if (!ls::roundTripWithin(m_display, compositorBound))
        return false;
    if (!m_compositor || !m_layerShell || !m_viewporter || (!m_singlePixel && !m_shm))
        return false;

    // Served from the main thread's event loop: when the socket has data, read it and dispatch.
    m_notifier = std::make_unique<QSocketNotifier>(wl_display_get_fd(m_display), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &WaylandLayerOverlay::serve);
    return true;
}

void WaylandLayerOverlay::global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version)
{
    auto* self = static_cast<WaylandLayerOverlay*>(data);
    const std::string_view kind(interface);
    if (kind == wl_compositor_interface.name && !self->m_compositor)
        self->m_compositor = bind<wl_compositor>(registry, name, &wl_compositor_interface, boundVersion(version, 4));
    else if (kind == wl_shm_interface.name && !self->m_shm)
        self->m_shm = bind<wl_shm>(registry, name, &wl_shm_interface, 1);
    else if (kind == wp_viewporter_interface.name && !self->m_viewporter)
        self->m_viewporter = bind<wp_viewporter>(registry, name, &wp_viewporter_interface, 1);
    else if (kind == wp_single_pixel_buffer_manager_v1_interface.name && !self->m_singlePixel)
        self->m_singlePixel = bind<wp_single_pixel_buffer_manager_v1>(
            registry, name, &wp_single_pixel_buffer_manager_v1_interface, 1);
    else if (kind == zwlr_layer_shell_v1_interface.name && !self->m_layerShell)
        self->m_layerShell = bind<zwlr_layer_shell_v1>(
            registry, name, &zwlr_layer_shell_v1_interface, boundVersion(version, ls::version));
    else if (kind == wl_output_interface.name)
        self->addOutput(name, version);
}

void WaylandLayerOverlay::globalRemove(void* data, wl_registry*, uint32_t name)
{
    static_cast<WaylandLayerOverlay*>(data)->removeOutput(name);
}

void WaylandLayerOverlay::addOutput(uint32_t name, uint32_t version)
{
    auto output = std::make_unique<Output>();
    output->owner = this;
    output->name = name;
    // Version 3 for release, 4 for the name that screens darkened apart go by; the layer
    // surface's configure tells the size.
    output->output = bind<wl_output>(m_registry, name, &wl_output_interface, boundVersion(version, 4));
    static const wl_output_listener listener = {
        [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) { },
        [](void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) { },
        [](void*, wl_output*) { },
        [](void*, wl_output*, int32_t) { },
        &WaylandLayerOverlay::outputName,
        [](void*, wl_output*, const char*) { },
    };
    Output& added = *output;
    wl_output_add_listener(added.output, &listener, &added);
    m_outputs.push_back(std::move(output));
    if (m_shown)
        makeSurface(added);
}

void WaylandLayerOverlay::removeOutput(uint32_t name)
{
    const auto found = std::find_if(m_outputs.begin(), m_outputs.end(),
        [name](const std::unique_ptr<Output>& output) { return output->name == name; });
    if (found == m_outputs.end())
        return;
    Output& output = **found;
    destroySurface(output);
    release(output.output);
    if (output.ownPixel)
        wl_buffer_destroy(output.ownPixel);
    m_outputs.erase(found);
}

// The input region is set before the first commit, so no state of the surface ever takes
// input; the region is copied into the surface's state, and destroying it leaves that empty.
// The namespace is what users match in compositor rules.
void WaylandLayerOverlay::makeSurface(Output& output)
{
    if (output.surface)
        return;
    output.surface = wl_compositor_create_surface(m_compositor);
    wl_region* nothing = wl_compositor_create_region(m_compositor);
    wl_surface_set_input_region(output.surface, nothing);
    wl_region_destroy(nothing);
    output.viewport = wp_viewporter_get_viewport(m_viewporter, output.surface);

    const QByteArray nameSpace = QCoreApplication::applicationName().toLower().toUtf8() + "-overlay";
    output.layerSurface
        = ls::getLayerSurface(m_layerShell, output.surface, output.output, ls::overlay, nameSpace.constData());
    static const ls::SurfaceListener listener = { &WaylandLayerOverlay::configure, &WaylandLayerOverlay::closed };
    ls::addListener(output.layerSurface, &listener, &output);
    ls::setAnchor(output.layerSurface, ls::anchorTop | ls::anchorBottom | ls::anchorLeft | ls::anchorRight);
    // -1: the surface covers the panels too, and no window is moved to make room for it.
    ls::setExclusiveZone(output.layerSurface, -1);
    ls::setKeyboardInteractivity(output.layerSurface, ls::keyboardNone);
    // 0 × 0 with all four anchors: as large as the output.
    ls::setSize(output.layerSurface, 0, 0);
    // The first commit carries no buffer: the compositor answers with the size to configure.
    wl_surface_commit(output.surface);
}

void WaylandLayerOverlay::destroySurface(Output& output)
{
    if (!output.surface)
        return;
    ls::destroy(output.layerSurface);
    wp_viewport_destroy(output.viewport);
    wl_surface_destroy(output.surface);
    output.layerSurface = nullptr;
    output.viewport = nullptr;
    output.surface = nullptr;
    if (output.attachedOwn && output.attached != output.ownPixel)
        wl_buffer_destroy(output.attached);
    output.attached = nullptr;
    output.attachedOwn = false;
    output.configured = false;
}

void WaylandLayerOverlay::outputName(void* data, wl_output*, const char* name)
{
    auto* output = static_cast<Output*>(data);
    output->screen = QString::fromUtf8(name);
    if (output->owner->m_shown && output->owner->m_screenOpacities.contains(output->screen))
        output->owner->m_pacer.request();
}

void WaylandLayerOverlay::setScreenOpacity(const QString& screen, std::optional<float> opacity)
{
    if (opacity)
        m_screenOpacities[screen] = *opacity;
    else
        m_screenOpacities.erase(screen);
    if (m_shown)
        m_pacer.request();
}

wl_buffer* WaylandLayerOverlay::pixelFor(Output& output)
{
    const auto own = m_screenOpacities.find(output.screen);
    const int alpha = own == m_screenOpacities.end() ? m_alpha : alphaOf(own->second);
    if (output.ownPixel && output.ownAlpha != alpha) {
        // One on screen goes once its successor is committed (showOn).
        if (output.ownPixel != output.attached)
            wl_buffer_destroy(output.ownPixel);
        output.ownPixel = nullptr;
        output.ownAlpha = -1;
    }
    if (alpha == m_alpha)
        return m_pixel;
    if (!output.ownPixel) {
        output.ownPixel = makePixel(alpha);
        output.ownAlpha = alpha;
    }
    return output.ownPixel;
}

void WaylandLayerOverlay::configure(
    void* data, zwlr_layer_surface_v1* surface, uint32_t serial, uint32_t width, uint32_t height)
{
    auto* output = static_cast<Output*>(data);
    ls::ackConfigure(surface, serial);
    output->configured = true;
    output->width = width;
    output->height = height;
    output->owner->showOn(*output);
}

// The compositor closes a layer surface when its output goes or it wants the layer cleared;
// the overlay must come back as long as it is shown. The surface is made again once the event
// has been dispatched, outside the library's dispatch of this very object.
void WaylandLayerOverlay::closed(void* data, zwlr_layer_surface_v1*)
{
    auto* output = static_cast<Output*>(data);
    WaylandLayerOverlay* self = output->owner;
    const uint32_t name = output->name;
    QMetaObject::invokeMethod(
        self,
        [self, name] {
            for (const std::unique_ptr<Output>& each : self->m_outputs) {
                if (each->name != name)
                    continue;
                self->destroySurface(*each);
                if (self->m_shown)
                    self->makeSurface(*each);
                self->flush();
            }
        },
        Qt::QueuedConnection);
}

void WaylandLayerOverlay::showOn(Output& output)
{
    wl_buffer* pixel = m_pixel ? pixelFor(output) : nullptr;
    if (!output.configured || !pixel)
        return;
    wl_buffer* previous = output.attached;
    const bool previousOwn = output.attachedOwn;
    output.attached = pixel;
    output.attachedOwn = pixel != m_pixel;
    if (output.width > 0 && output.height > 0)
        wp_viewport_set_destination(
            output.viewport, static_cast<int32_t>(output.width), static_cast<int32_t>(output.height));
    wl_surface_attach(output.surface, pixel, 0, 0);
    // In the surface's own coordinates: wlroots 0.15 loses buffer damage that passes through a
    // viewport's source rectangle, and the new pixel would never be drawn.
    wl_surface_damage_buffer(output.surface, 0, 0, 1, 1);
    wl_surface_damage(output.surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(output.surface);
    // An own pixel replaced goes once its successor is committed; the shared one is drawPixel's.
    if (previousOwn && previous != pixel && previous != output.ownPixel)
        wl_buffer_destroy(previous);
}

void WaylandLayerOverlay::show()
{
    m_shown = true;
    m_pacer.drawNow();
    for (const std::unique_ptr<Output>& output : m_outputs)
        makeSurface(*output);
    flush();
}

void WaylandLayerOverlay::hide()
{
    if (!m_shown)
        return;
    m_shown = false;
    m_pacer.cancel();
    dropFrameCallback();
    for (const std::unique_ptr<Output>& output : m_outputs)
        destroySurface(*output);
    flush();
}

void WaylandLayerOverlay::setOpacity(float opacity)
{
    m_opacity = opacity;
    if (m_shown)
        m_pacer.request();
}

// One commit per frame the compositor draws: changes sent faster (a drag) would each be
// imported, applied and drawn on every output, 15 ms of CPU each on KWin without a GPU.
bool WaylandLayerOverlay::drawPixel()
{
    const int alpha = alphaOf(m_opacity);
    if (!m_shown)
        return false;
    wl_buffer* previous = nullptr;
    if (!m_pixel || alpha != m_alpha) {
        m_alpha = alpha;
        previous = m_pixel;
        m_pixel = makePixel(alpha);
    }
    // Only the outputs whose pixel changes are committed.
    std::vector<Output*> changed;
    for (const std::unique_ptr<Output>& output : m_outputs) {
        if (output->configured && output->surface && pixelFor(*output) != output->attached)
            changed.push_back(output.get());
    }
    if (changed.empty()) {
        if (previous)
            wl_buffer_destroy(previous);
        return false;
    }
    dropFrameCallback();
    for (Output* output : changed) {
        // The first surface that shows asks when the compositor has drawn the change.
        if (!m_frame) {
            static const wl_callback_listener listener = { &WaylandLayerOverlay::frameDone };
            m_frame = wl_surface_frame(output->surface);
            wl_callback_add_listener(m_frame, &listener, this);
        }
        showOn(*output);
    }
    // The old pixel's storage is never written again, so the compositor may go on showing it
    // until the new one arrives.
    if (previous)
        wl_buffer_destroy(previous);
    flush();
    if (m_frame)
        m_pacer.awaitFinish();
    return true;
}

void WaylandLayerOverlay::frameDone(void* data, wl_callback* callback, uint32_t)
{
    auto* self = static_cast<WaylandLayerOverlay*>(data);
    wl_callback_destroy(callback);
    self->m_frame = nullptr;
    self->m_pacer.finish();
}

void WaylandLayerOverlay::dropFrameCallback()
{
    if (m_frame)
        wl_callback_destroy(m_frame);
    m_frame = nullptr;
}

// Both kinds hold premultiplied black: colour 0, alpha a. The single-pixel buffer takes 32-bit
// channels, a × 0x01010101 being exactly the 8-bit a; the shared-memory one is ARGB8888 in
// native byte order, in memory of its own that nothing writes to again.
wl_buffer* WaylandLayerOverlay::makePixel(int alphaStep) const
{
    const auto alpha = static_cast<uint32_t>(alphaStep);
    if (m_singlePixel)
        return wp_single_pixel_buffer_manager_v1_create_u32_rgba_buffer(m_singlePixel, 0, 0, 0, alpha * 0x01010101u);

    // WORKAROUND: wlroots' pixman renderer (sway 1.7, which has no single-pixel buffers) scales
    // in 16.16 fixed point; from one pixel to a 1080-row output the rounded scale carries the
    // last six rows past the buffer, where nothing is drawn. From 32 pixels the error stays
    // inside the last row. 4 KiB of shared memory, written here and nowhere else.
    constexpr int32_t side = 32;
    const std::vector<uint32_t> pixels(static_cast<size_t>(side * side), alpha << 24);
    const auto bytes = static_cast<int32_t>(pixels.size() * sizeof(uint32_t));
    const int fd = memfd_create("solvane-overlay-pixel", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    wl_buffer* buffer = nullptr;
    if (write(fd, pixels.data(), static_cast<size_t>(bytes)) == static_cast<ssize_t>(bytes)) {
        wl_shm_pool* pool = wl_shm_create_pool(m_shm, fd, bytes);
        buffer = wl_shm_pool_create_buffer(pool, 0, side, side, side * 4, WL_SHM_FORMAT_ARGB8888);
        wl_shm_pool_destroy(pool);
    }
    close(fd);
    return buffer;
}

int WaylandLayerOverlay::configuredSurfaces() const
{
    return static_cast<int>(std::count_if(m_outputs.begin(), m_outputs.end(),
        [](const std::unique_ptr<Output>& output) { return output->surface && output->configured; }));
}

bool WaylandLayerOverlay::roundTrip()
{
    const bool ok = ls::roundTripWithin(m_display, compositorBound);
    flush();
    return ok;
}

void WaylandLayerOverlay::serve()
{
    if (!m_notifier)
        return;
    WaylandLayerShell::serveEvents(m_display);
    flush();
}

void WaylandLayerOverlay::flush()
{
    // A full socket (EAGAIN) is flushed at the next call; the requests stay queued meanwhile.
    (void)wl_display_flush(m_display);
    if (const int error = wl_display_get_error(m_display); error != 0 && m_notifier) {
        // The compositor is gone or has ended the connection, and took every surface with it.
        // The notifier may be the sender of the signal being handled: it goes once that is done.
        qWarning("The Wayland connection of the dimming overlay failed: %s", std::strerror(error));
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
        m_shown = false;
    }
}
