#include "OverlayWindow.h"

#include "RandrGamma.h"
#include "WaylandLayerOverlay.h"
#include "X11Support.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

using X11Support::applicationConnection;

namespace {

// Premultiplied black at `opacity`, as a pixel of the 32-bit ARGB visual: (0, 0, 0, a). The
// compositor shows what lies below at (1 - a). 8-bit alpha: opacity 0.45 gives 115/255.
uint32_t blackPixel(float opacity)
{
    const float clamped = std::fmin(std::fmax(opacity, 0.0f), 1.0f);
    return static_cast<uint32_t>(std::lround(255.0f * clamped)) << 24;
}

// The frame in the X server's pixels. Qt scales device-independent pixels by the screen's
// ratio; the overlay spans every screen, and the primary one decides.
QRect nativeRect(const QRectF& frame)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    return QRectF(frame.topLeft() * ratio, frame.size() * ratio).toAlignedRect();
}

// One refresh of the primary screen; 60 Hz when it does not say.
std::chrono::milliseconds frameInterval()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal hertz = screen && screen->refreshRate() >= 1.0 ? screen->refreshRate() : 60.0;
    return std::chrono::milliseconds(static_cast<int>(std::lround(1000.0 / hertz)));
}

// A compositor that has just taken its selection redirects the windows a moment later (a few
// hundred milliseconds on a loaded machine); an ARGB window mapped before that would be drawn
// opaque black. Whether it has is looked at once a frame, for as long as this at most.
constexpr std::chrono::milliseconds compositorSettleLook { 16 };
constexpr std::chrono::seconds compositorSettleLimit { 10 };
// Frames a compositor takes to draw a newly mapped window; the ramps are written back after.
constexpr int handOverFrames = 3;

} // namespace

std::unique_ptr<OverlayWindow> OverlayWindow::windowWithFrame(const QRectF& frame)
{
    std::unique_ptr<OverlayWindow> overlay(new OverlayWindow(frame));
    overlay->m_layerOverlay = WaylandLayerOverlay::create();
    if (overlay->m_layerOverlay || !applicationConnection())
        return overlay;
    overlay->openWatch();
    if (!overlay->createNativeWindow(frame))
        return nullptr;
    return overlay;
}

QString OverlayWindow::gammaStateFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/solvane-gamma-")
        + QString::fromStdString(X11Support::displayKey());
}

OverlayWindow::OverlayWindow(const QRectF& frame)
    : m_frame(frame.toAlignedRect())
{
    m_nextFrame.setSingleShot(true);
    m_nextFrame.setTimerType(Qt::PreciseTimer);
    connect(&m_nextFrame, &QTimer::timeout, this, &OverlayWindow::showLayerOpacity);
    m_readQueued.setSingleShot(true);
    connect(&m_readQueued, &QTimer::timeout, this, &OverlayWindow::readWatch);
    m_compositorSettle.setInterval(compositorSettleLook);
    connect(&m_compositorSettle, &QTimer::timeout, this, [this] {
        const bool waiting = m_wanted && m_compositor;
        if (waiting && windowsRedirected()) {
            showThroughWindow();
            return;
        }
        if (waiting && !m_sinceCompositor.hasExpired(std::chrono::milliseconds(compositorSettleLimit).count()))
            return;
        m_compositorSettle.stop();
        // Past the limit the look is taken to be wrong for this X server: where the ramps cannot
        // carry the darkening, the window is shown all the same.
        if (waiting && !(m_gamma && m_gamma->available()))
            showThroughWindow();
    });
    m_gammaHandOver.setSingleShot(true);
    connect(&m_gammaHandOver, &QTimer::timeout, this, [this] {
        if (m_gamma && m_mapped) {
            (void)m_gamma->restore();
            m_readQueued.start();
        }
    });
    // The mark that exempts a window from hiding the application; the overlay is no QWidget,
    // which hiding skips anyway, but rules that look for the mark find it here too.
    setProperty("canHide", false);
}

OverlayWindow::~OverlayWindow()
{
    if (m_gamma)
        (void)m_gamma->restore();
    m_gamma.reset();
    m_watchNotifier.reset();
    if (m_watch)
        xcb_disconnect(m_watch);
    xcb_connection_t* connection = applicationConnection();
    if (!connection || m_window == 0)
        return;
    xcb_destroy_window(connection, m_window);
    xcb_free_colormap(connection, m_colormap);
    xcb_flush(connection);
}

// Its own connection: the RandR and XFixes event selections are per client, and selecting them
// on Qt's connection would replace what Qt itself asked for there.
void OverlayWindow::openWatch()
{
    xcb_connection_t* watch = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(watch)) {
        xcb_disconnect(watch);
        return;
    }
    m_watch = watch;
    const xcb_screen_t* screen = X11Support::defaultScreen(watch);
    if (!screen)
        return;
    // Before the ramps are first read, so that they are read as the user had them.
    (void)RandrGamma::recover(watch, screen->root, gammaStateFile());
    m_gamma = std::make_unique<RandrGamma>(watch, screen->root, gammaStateFile());

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(watch, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        // XFixes answers nothing before its version is asked.
        std::free(xcb_xfixes_query_version_reply(watch, xcb_xfixes_query_version(watch, 5, 0), nullptr));
        m_xfixesEvent = xfixes->first_event;
        xcb_xfixes_select_selection_input(watch, screen->root, X11Support::compositorSelectionAtom(watch),
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER
                | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
                | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(watch, &xcb_randr_id);
    if (randr && randr->present && m_gamma->available()) {
        m_randrEvent = randr->first_event;
        xcb_randr_select_input(watch, screen->root,
            XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
                | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(watch, &xcb_composite_id);
    if (composite && composite->present) {
        // Composite answers nothing before its version is asked.
        std::free(xcb_composite_query_version_reply(watch, xcb_composite_query_version(watch, 0, 4), nullptr));
        // Off the screen and unmanaged: no one sees or meets it.
        const std::array<uint32_t, 1> overrideRedirect { 1u };
        m_probe = xcb_generate_id(watch);
        xcb_create_window(watch, XCB_COPY_FROM_PARENT, m_probe, screen->root, -2, -2, 1, 1, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, overrideRedirect.data());
        xcb_map_window(watch, m_probe);
    }
    xcb_flush(watch);
    m_compositor = X11Support::compositorSelectionOwner(watch) != XCB_NONE;
    m_watchNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(watch), QSocketNotifier::Read);
    connect(m_watchNotifier.get(), &QSocketNotifier::activated, this, &OverlayWindow::readWatch);
}

void OverlayWindow::readWatch()
{
    if (!m_watch)
        return;
    // Events that arrived during a round trip wait in xcb's queue, where the socket notifier
    // cannot see them: every use of the connection ends by queueing this read.
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_watch)) {
        watchEvent(event);
        std::free(event);
    }
    if (xcb_connection_has_error(m_watch) && m_watchNotifier)
        m_watchNotifier->setEnabled(false);
}

void OverlayWindow::watchEvent(const void* message)
{
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & 0x7f;
    if (m_xfixesEvent != 0 && type == m_xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
        compositorChanged();
    } else if (m_randrEvent != 0
        && (type == m_randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == m_randrEvent + XCB_RANDR_NOTIFY)) {
        if (m_gamma && m_gamma->active()) {
            m_gamma->screenChanged();
            m_readQueued.start();
        }
    }
}

// Override-redirect: no window manager frames, moves, stacks or hides it, so it covers exactly
// the frame on every workspace and stays up whatever happens to the application's other
// windows. The 32-bit ARGB visual is the one a compositor blends with what lies below; the
// window's background pixel is its whole content, painted by the server on every map and
// exposure. No event is selected on it: nothing the window receives concerns the application.
bool OverlayWindow::createNativeWindow(const QRectF& frame)
{
    xcb_connection_t* connection = applicationConnection();
    const xcb_screen_t* screen = X11Support::defaultScreen(connection);
    const std::optional<xcb_visualid_t> visual = X11Support::argbVisual(screen);
    if (!screen || !visual)
        return false;

    const xcb_colormap_t colormap = xcb_generate_id(connection);
    xcb_create_colormap(connection, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, *visual);
    const xcb_window_t window = xcb_generate_id(connection);
    const QRect rect = nativeRect(frame);
    // In the order of the value-mask bits: background pixel, border pixel, override-redirect,
    // colormap. A window of another depth than its parent needs its own border and colormap.
    const std::array<uint32_t, 4> values { blackPixel(m_layerOpacity), 0u, 1u, colormap };
    const bool made = X11Support::succeeded(connection,
        xcb_create_window_checked(connection, 32, window, screen->root, static_cast<int16_t>(rect.x()),
            static_cast<int16_t>(rect.y()), static_cast<uint16_t>(std::max(rect.width(), 1)),
            static_cast<uint16_t>(std::max(rect.height(), 1)), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, *visual,
            XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values.data()));
    if (!made) {
        xcb_free_colormap(connection, colormap);
        return false;
    }
    m_window = window;
    m_colormap = colormap;
    m_pixel = values[0];
    applyWindowRoles();
    return true;
}

// The empty input shape sends every pointer event to the window below; the input hint set to
// false keeps focus-giving window managers and pagers from ever focusing it. The rest mostly
// speaks to taskbars, pagers and compositors: the dock type is the one that compositor rules
// customarily exempt from shadows, blur and rounded corners, which spread over a full-screen
// window would change the whole picture; bypass-compositor 2 asks the compositor never to
// unredirect it (unredirected, the translucent window would turn opaque). The name and class
// are what users match in compositor rules.
void OverlayWindow::applyWindowRoles()
{
    xcb_connection_t* connection = applicationConnection();
    const xcb_window_t window = m_window;
    xcb_shape_rectangles(
        connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0, nullptr);

    // WM_HINTS: flags (InputHint), input false, then the unused fields.
    const std::array<uint32_t, 9> hints { 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u };
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
        static_cast<uint32_t>(hints.size()), hints.data());

    const std::string title = "Solvane dimming overlay";
    (void)X11Support::setString(connection, window, "WM_NAME", XCB_ATOM_STRING, title);
    (void)X11Support::setString(
        connection, window, "_NET_WM_NAME", X11Support::internAtom(connection, "UTF8_STRING"), title);
    const QByteArray name = QCoreApplication::applicationName().toUtf8();
    const std::string wmClass = name.toLower().toStdString() + '\0' + name.toStdString() + '\0';
    (void)X11Support::setString(connection, window, "WM_CLASS", XCB_ATOM_STRING, wmClass);
    (void)X11Support::setCardinal(connection, window, "_NET_WM_PID", static_cast<uint32_t>(getpid()));

    (void)X11Support::setAtomList(connection, window, "_NET_WM_WINDOW_TYPE", { "_NET_WM_WINDOW_TYPE_DOCK" });
    (void)X11Support::setAtomList(connection, window, "_NET_WM_STATE",
        { "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER" });
    (void)X11Support::setCardinal(connection, window, "_NET_WM_DESKTOP", 0xFFFFFFFFu);
    (void)X11Support::setCardinal(connection, window, "_NET_WM_BYPASS_COMPOSITOR", 2u);
}

void OverlayWindow::makeKeyAndOrderFront()
{
    m_wanted = true;
    if (m_layerOverlay) {
        m_layerOverlay->orderFront();
        return;
    }
    if (!applicationConnection()) {
        m_mapped = true;
        return;
    }
    m_compositor = compositorRuns();
    if (m_compositor && windowsRedirected()) {
        showThroughWindow();
        return;
    }
    showThroughGamma();
    if (m_compositor)
        settleCompositor();
}

void OverlayWindow::settleCompositor()
{
    if (m_compositorSettle.isActive())
        return;
    m_sinceCompositor.start();
    m_compositorSettle.start();
}

// The compositor redirects every top-level window at once: the probe, a mapped window of one
// pixel off the screen, has a pixmap of its own exactly when they are redirected.
bool OverlayWindow::windowsRedirected()
{
    if (!m_watch || m_probe == 0)
        return true;
    const xcb_pixmap_t pixmap = xcb_generate_id(m_watch);
    const bool named
        = X11Support::succeeded(m_watch, xcb_composite_name_window_pixmap_checked(m_watch, m_probe, pixmap));
    if (named)
        xcb_free_pixmap(m_watch, pixmap);
    xcb_flush(m_watch);
    m_readQueued.start();
    return named;
}

void OverlayWindow::showThroughWindow()
{
    m_compositorSettle.stop();
    xcb_connection_t* connection = applicationConnection();
    // A change waiting for the next frame is cheap while the window is unmapped, and the map
    // must show the layer as it is now.
    const bool mapping = !m_mapped;
    m_mapped = true;
    if (mapping)
        showLayerOpacity();
    // Override-redirect windows stack in the order they were last raised: ordering front puts
    // it above whatever was mapped or raised since. Raised before it is mapped, it never shows
    // below anything.
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection, m_window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    if (mapping)
        xcb_map_window(connection, m_window);
    xcb_flush(connection);
    // The ramps stay dark until the compositor has drawn the window: for a few frames the
    // screen is darker twice over rather than bright for one.
    if (m_gamma && m_gamma->active() && !m_gammaHandOver.isActive())
        m_gammaHandOver.start(static_cast<int>(handOverFrames * frameInterval().count()));
}

void OverlayWindow::showThroughGamma()
{
    m_compositorSettle.stop();
    m_gammaHandOver.stop();
    // Without a compositor the mapped window is opaque black: down first, whatever follows.
    unmap();
    if (m_gamma && m_gamma->available()) {
        (void)m_gamma->apply(m_layerOpacity);
        m_sinceRedraw.start();
        m_readQueued.start();
    }
}

bool OverlayWindow::compositorRuns() const
{
    return X11Support::compositorSelectionOwner(m_watch ? m_watch : applicationConnection()) != XCB_NONE;
}

void OverlayWindow::compositorChanged()
{
    const bool running = compositorRuns();
    if (running == m_compositor)
        return;
    m_compositor = running;
    if (!m_wanted)
        return;
    if (running)
        settleCompositor();
    else
        showThroughGamma();
}

void OverlayWindow::orderOut()
{
    m_wanted = false;
    if (m_layerOverlay) {
        m_layerOverlay->orderOut();
        return;
    }
    m_compositorSettle.stop();
    m_gammaHandOver.stop();
    m_nextFrame.stop();
    unmap();
    if (m_gamma && m_gamma->active()) {
        (void)m_gamma->restore();
        m_readQueued.start();
    }
}

void OverlayWindow::unmap()
{
    if (!m_mapped)
        return;
    m_mapped = false;
    if (xcb_connection_t* connection = applicationConnection()) {
        xcb_unmap_window(connection, m_window);
        // The unmap must have reached the server before the ramps change on the other
        // connection.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
}

bool OverlayWindow::isOverlayVisible() const
{
    if (m_layerOverlay)
        return m_layerOverlay->isShown();
    return m_mapped || darkensThroughGamma();
}

bool OverlayWindow::darkensThroughGamma() const
{
    return m_wanted && !m_mapped && m_gamma && m_gamma->active();
}

void OverlayWindow::makeContentViewFirstResponder() { }

void OverlayWindow::setLayerOpacity(float opacity)
{
    if (opacity == m_layerOpacity)
        return;
    m_layerOpacity = opacity;
    if (m_layerOverlay) {
        m_layerOverlay->setOpacity(opacity);
        return;
    }
    if (!applicationConnection() || m_nextFrame.isActive())
        return;
    // Each redraw costs the X server a fill of every pixel of the window and the compositor a
    // new picture of the whole screen: a few milliseconds each at 2560×1600 without a GPU. A
    // gamma write is a round trip per change. A drag sends slider events faster than a screen
    // refreshes.
    if (isOverlayVisible() && m_sinceRedraw.isValid()) {
        const qint64 left = frameInterval().count() - m_sinceRedraw.elapsed();
        if (left > 0) {
            m_nextFrame.start(static_cast<int>(left));
            return;
        }
    }
    showLayerOpacity();
}

void OverlayWindow::showLayerOpacity()
{
    m_nextFrame.stop();
    if (darkensThroughGamma()) {
        (void)m_gamma->apply(m_layerOpacity);
        m_sinceRedraw.start();
        m_readQueued.start();
        return;
    }
    xcb_connection_t* connection = applicationConnection();
    const uint32_t pixel = blackPixel(m_layerOpacity);
    if (!connection || pixel == m_pixel)
        return;
    m_pixel = pixel;
    // The new background is the whole new content: an unmapped window shows it when it is next
    // mapped, a mapped one once the server has cleared it to the background (ClearArea with an
    // empty size covers the whole window). Two requests of 16 bytes each, whatever the size.
    xcb_change_window_attributes(connection, m_window, XCB_CW_BACK_PIXEL, &pixel);
    if (m_mapped) {
        xcb_clear_area(connection, 0, m_window, 0, 0, 0, 0);
        m_sinceRedraw.start();
    }
    xcb_flush(connection);
}

float OverlayWindow::layerOpacity() const
{
    return m_layerOpacity;
}

void OverlayWindow::setFrame(const QRectF& frame)
{
    m_frame = frame.toAlignedRect();
    xcb_connection_t* connection = applicationConnection();
    if (!connection || m_window == 0)
        return;
    const QRect rect = nativeRect(frame);
    const std::array<uint32_t, 4> values { static_cast<uint32_t>(rect.x()), static_cast<uint32_t>(rect.y()),
        static_cast<uint32_t>(std::max(rect.width(), 1)), static_cast<uint32_t>(std::max(rect.height(), 1)) };
    xcb_configure_window(connection, m_window,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values.data());
    xcb_flush(connection);
}

bool OverlayWindow::compositingAvailable()
{
    xcb_connection_t* connection = applicationConnection();
    return !connection || X11Support::compositorSelectionOwner(connection) != XCB_NONE;
}
