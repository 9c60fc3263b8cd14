/*
 * Puts the level picture on a layer surface over a Wayland connection of its own. connectTo binds
 * the globals and ties the connection's socket to Qt's event loop; showLevel then makes a surface,
 * or redraws the one that is up. A new surface gets its first picture from configure, not from
 * showLevel. The Wayland callbacks run while events are dispatched and find the object through
 * their data pointer. Requests are queued until flush, which also notices a broken connection and
 * drops the surface.
 */
#include "WaylandOnScreenDisplay.h"

#include "LevelPicture.h"
#include "WaylandLayerShell.h"
#include "X11OnScreenDisplay.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSocketNotifier>

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ls = WaylandLayerShell;

namespace {

// How long the main thread waits for the compositor to answer a round trip: one that never
// answers must not hold the event loop.
constexpr std::chrono::milliseconds compositorBound { 2000 };
const QSize surfaceSize(LevelPicture::size.width(), LevelPicture::size.height() + WaylandOnScreenDisplay::bottomGap);

// `image` (ARGB32 premultiplied, which is wl_shm's ARGB8888 in memory on little-endian
// machines) as a buffer of shared memory; null when no memory can be had.
wl_buffer* shmBuffer(wl_shm* shm, const QImage& image)
{
    // Bytes from one row to the next: at four bytes a pixel, an image 300 pixels wide has a stride
    // of 1200.
    const auto stride = static_cast<int32_t>(image.bytesPerLine());
    const auto bytes = static_cast<int32_t>(image.sizeInBytes());
    const int fd = memfd_create("solvane-level", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    wl_buffer* buffer = nullptr;
    // Writing the pixels also gives the new, empty file its size, which the pool must not exceed.
    // A short write counts as a failure and leaves the buffer null.
    if (write(fd, image.constBits(), static_cast<size_t>(bytes)) == static_cast<ssize_t>(bytes)) {
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, bytes);
        buffer = wl_shm_pool_create_buffer(pool, 0, image.width(), image.height(), stride, WL_SHM_FORMAT_ARGB8888);
        // The buffer keeps the pool's memory alive by itself, so the pool can go at once. The
        // descriptor can be closed too, because libwayland duplicates it when it queues the
        // request.
        wl_shm_pool_destroy(pool);
    }
    close(fd);
    return buffer;
}
} // namespace

std::unique_ptr<WaylandOnScreenDisplay> WaylandOnScreenDisplay::create(const QIcon& sun)
{
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    // An empty WAYLAND_DISPLAY counts as unset.
    if (!display || !*display || !session || std::strcmp(session, "wayland") != 0)
        return nullptr;
    return connectTo(display, sun);
}

std::unique_ptr<WaylandOnScreenDisplay> WaylandOnScreenDisplay::connectTo(const char* display, const QIcon& sun)
{
    wl_display* connection = wl_display_connect(display);
    if (!connection)
        return nullptr;
    // Owned from here on, so that a failed bindGlobals disconnects through the destructor, which
    // copes with globals that were not bound.
    std::unique_ptr<WaylandOnScreenDisplay> osd(new WaylandOnScreenDisplay(connection, sun));
    if (!osd->bindGlobals())
        return nullptr;
    return osd;
}

WaylandOnScreenDisplay::WaylandOnScreenDisplay(wl_display* display, const QIcon& sun)
    : m_display(display)
    , m_sun(sun.pixmap(QSize(LevelPicture::sunSize, LevelPicture::sunSize)))
    , m_palette(QApplication::palette())
    , m_font(X11OnScreenDisplay::textFont(QApplication::font()))
{
    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(shownMilliseconds);
    connect(&m_hideTimer, &QTimer::timeout, this, &WaylandOnScreenDisplay::hideNow);
}

WaylandOnScreenDisplay::~WaylandOnScreenDisplay()
{
    // The notifier watches the connection's descriptor, so it goes before the disconnect closes
    // that.
    m_notifier.reset();
    destroySurface();
    // These are the buffers the compositor still holds; bufferReleased has taken out the ones it
    // destroyed itself.
    for (wl_buffer* buffer : m_buffers)
        wl_buffer_destroy(buffer);
    if (m_layerShell)
        ls::destroy(m_layerShell);
    if (m_shm)
        wl_shm_destroy(m_shm);
    if (m_compositor)
        wl_compositor_destroy(m_compositor);
    if (m_registry)
        wl_registry_destroy(m_registry);
    // Sends the queued destroy requests while there is still a connection to carry them.
    wl_display_flush(m_display);
    wl_display_disconnect(m_display);
}

bool WaylandOnScreenDisplay::bindGlobals()
{
    // Static because libwayland keeps the pointer to the listener, not a copy of it.
    static const wl_registry_listener listener = { &WaylandOnScreenDisplay::global, &WaylandOnScreenDisplay::globalRemove };
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &listener, this);
    // The compositor announces its globals during this round trip, and global fills in the
    // members. One that is not offered leaves its pointer null.
    if (!ls::roundTripWithin(m_display, compositorBound) || !m_compositor || !m_shm || !m_layerShell)
        return false;
    m_notifier = std::make_unique<QSocketNotifier>(wl_display_get_fd(m_display), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &WaylandOnScreenDisplay::serve);
    return true;
}

void WaylandOnScreenDisplay::global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                    uint32_t version)
{
    auto* self = static_cast<WaylandOnScreenDisplay*>(data);
    // As a string_view, the name is compared by its characters and not by its address.
    const std::string_view kind(interface);
    // The first global of a kind is kept. Binding a higher version than the one offered is a
    // protocol error, hence the minimum: an offer of 6 is bound as 4, an offer of 3 as 3.
    if (kind == wl_compositor_interface.name && !self->m_compositor)
        self->m_compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
    else if (kind == wl_shm_interface.name && !self->m_shm)
        self->m_shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (kind == zwlr_layer_shell_v1_interface.name && !self->m_layerShell)
        self->m_layerShell = static_cast<zwlr_layer_shell_v1*>(
            wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, std::min(version, ls::version)));
}

void WaylandOnScreenDisplay::globalRemove(void*, wl_registry*, uint32_t) {}

void WaylandOnScreenDisplay::showLevel(float level, int percent)
{
    // Compared before the members are overwritten. They are stored even when nothing can be drawn
    // yet, because configure draws from them: 40 and then 45 percent before the first configure
    // shows 45 alone.
    const bool changed = level != m_level || percent != m_percent || !m_surface;
    m_level = level;
    m_percent = percent;
    if (!m_surface)
        makeSurface();
    else if (changed)
        draw();
    // Starting a running timer begins its interval anew, so repeated changes keep the picture up.
    // It comes before flush, which stops it when it finds the connection broken.
    m_hideTimer.start();
    flush();
}

void WaylandOnScreenDisplay::hideNow()
{
    m_hideTimer.stop();
    destroySurface();
    flush();
}

void WaylandOnScreenDisplay::makeSurface()
{
    m_surface = wl_compositor_create_surface(m_compositor);
    // An input region that holds nothing, before the first commit: a surface without one takes
    // input all over.
    wl_region* nothing = wl_compositor_create_region(m_compositor);
    wl_surface_set_input_region(m_surface, nothing);
    wl_region_destroy(nothing);
    // The null output leaves the choice of screen to the compositor.
    m_layerSurface = ls::getLayerSurface(m_layerShell, m_surface, nullptr, ls::overlay, "solvane-level");
    static const ls::SurfaceListener listener = { &WaylandOnScreenDisplay::configure, &WaylandOnScreenDisplay::closed };
    ls::addListener(m_layerSurface, &listener, this);
    ls::setSize(m_layerSurface, static_cast<uint32_t>(surfaceSize.width()), static_cast<uint32_t>(surfaceSize.height()));
    // Anchored to one edge, the surface is centred along it and needs the explicit size set above.
    ls::setAnchor(m_layerSurface, ls::anchorBottom);
    ls::setKeyboardInteractivity(m_layerSurface, ls::keyboardNone);
    m_configured = false;
    // The first commit carries no buffer; the compositor answers with configure.
    wl_surface_commit(m_surface);
}

void WaylandOnScreenDisplay::destroySurface()
{
    // The layer surface is a role on the wl_surface and has to be destroyed before it.
    if (m_layerSurface)
        ls::destroy(m_layerSurface);
    if (m_surface)
        wl_surface_destroy(m_surface);
    // Cleared pointers make the next showLevel build a new surface and keep draw from using the
    // old one.
    m_layerSurface = nullptr;
    m_surface = nullptr;
    m_configured = false;
}

void WaylandOnScreenDisplay::configure(void* data, zwlr_layer_surface_v1* surface, uint32_t serial, uint32_t, uint32_t)
{
    auto* self = static_cast<WaylandOnScreenDisplay*>(data);
    if (surface != self->m_layerSurface)
        return;
    // The acknowledgement must precede the commit made in draw. The size the compositor suggests
    // is ignored, as the picture's size is fixed.
    ls::ackConfigure(surface, serial);
    self->m_configured = true;
    self->draw();
}

void WaylandOnScreenDisplay::closed(void* data, zwlr_layer_surface_v1* surface)
{
    auto* self = static_cast<WaylandOnScreenDisplay*>(data);
    // Nothing is left for the timer to hide. The next showLevel starts over with a new surface.
    if (surface == self->m_layerSurface) {
        self->m_hideTimer.stop();
        self->destroySurface();
    }
}

void WaylandOnScreenDisplay::draw()
{
    if (!m_surface || !m_configured)
        return;
    // The picture at the top; the strip below it stays clear.
    QImage image(surfaceSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels.
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter painter(&image);
        LevelPicture::paint(painter, m_palette, m_font, m_sun, m_level, m_percent);
    }
    wl_buffer* buffer = shmBuffer(m_shm, image);
    if (!buffer)
        return;
    // Destroyed once the compositor gives it back, having shown a newer one.
    static const wl_buffer_listener listener = { &WaylandOnScreenDisplay::bufferReleased };
    wl_buffer_add_listener(buffer, &listener, this);
    // Remembered so that the destructor can free it if no release arrives first.
    m_buffers.push_back(buffer);
    // Attach and damage are pending state that the commit applies together. Each picture is a new
    // buffer, so the whole surface is damaged.
    wl_surface_attach(m_surface, buffer, 0, 0);
    wl_surface_damage(m_surface, 0, 0, surfaceSize.width(), surfaceSize.height());
    wl_surface_commit(m_surface);
}

void WaylandOnScreenDisplay::bufferReleased(void* data, wl_buffer* buffer)
{
    auto* self = static_cast<WaylandOnScreenDisplay*>(data);
    // Taken off the list before it is destroyed; otherwise the destructor would destroy it a
    // second time.
    self->m_buffers.erase(std::remove(self->m_buffers.begin(), self->m_buffers.end(), buffer), self->m_buffers.end());
    wl_buffer_destroy(buffer);
}

bool WaylandOnScreenDisplay::roundTrip()
{
    // Callbacks run in here may queue requests, such as the picture drawn on configure; the flush
    // after it sends them.
    const bool ok = ls::roundTripWithin(m_display, compositorBound);
    flush();
    return ok;
}

void WaylandOnScreenDisplay::serve()
{
    // flush gives the notifier up once the connection has failed, and nothing is read from then
    // on.
    if (!m_notifier)
        return;
    WaylandLayerShell::serveEvents(m_display);
    flush();
}

void WaylandOnScreenDisplay::flush()
{
    (void)wl_display_flush(m_display);
    // A display error is permanent, so the notifier doubles as the mark that this teardown has not
    // run yet.
    if (wl_display_get_error(m_display) != 0 && m_notifier) {
        // The compositor is gone, and the surface with it; nothing more is shown.
        m_notifier->setEnabled(false);
        // flush may be running inside the notifier's own activated signal, by way of serve, so the
        // deletion waits for the event loop.
        m_notifier.release()->deleteLater();
        m_hideTimer.stop();
        destroySurface();
    }
}
