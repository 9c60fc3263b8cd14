#include "X11OverlayWindow.h"

#include "X11Support.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <xcb/shape.h>
#include <xcb/xcbext.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Premultiplied black at `opacity`, as a pixel of the 32-bit ARGB visual: (0, 0, 0, a). The
// compositor shows what lies below at (1 - a). 8-bit alpha: opacity 0.45 gives 115/255.
uint32_t blackPixel(float opacity)
{
    const float clamped = std::fmin(std::fmax(opacity, 0.0f), 1.0f);
    return static_cast<uint32_t>(std::lround(255.0f * clamped)) << 24;
}

// The frame in the X server's pixels. Qt scales device-independent pixels by the screen's
// ratio; the overlay spans every screen, and the primary one decides. A side of the frame on the
// edge of the desktop (the union of Qt's screens) goes to the edge of the X screen, which the
// server knows to the pixel: the screens Qt reports can fall short of what the server shows.
// XWayland gives an output the mode of the CVT formula, whose width is a multiple of 8
// (1896 for a 1900-pixel-wide output, which the root window still spans), and a ratio rounds.
QRect nativeRect(const QRectF& frame, xcb_connection_t* connection, const xcb_screen_t* screen)
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    const qreal ratio = primary ? primary->devicePixelRatio() : 1.0;
    QRect rect = QRectF(frame.topLeft() * ratio, frame.size() * ratio).toAlignedRect();
    QRectF desktop;
    for (const QScreen* each : QGuiApplication::screens())
        desktop = desktop.united(QRectF(each->geometry()));
    if (!screen || desktop.isEmpty())
        return rect;
    // The root's size now: the connection's setup gives it as it was when the program started.
    xcb_get_geometry_reply_t* root = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, screen->root), nullptr);
    if (!root)
        return rect;
    const int width = root->width;
    const int height = root->height;
    std::free(root);
    if (frame.left() <= desktop.left())
        rect.setLeft(std::min(rect.left(), 0));
    if (frame.top() <= desktop.top())
        rect.setTop(std::min(rect.top(), 0));
    if (frame.right() >= desktop.right())
        rect.setRight(std::max(rect.right(), width - 1));
    if (frame.bottom() >= desktop.bottom())
        rect.setBottom(std::max(rect.bottom(), height - 1));
    return rect;
}

// Redraws in a row after which the screen was not seen drawn: the compositor's pictures do not
// show in the root's damage, and waiting for them would only hold every redraw to its limit.
constexpr int screenMissLimit = 4;

} // namespace

// Override-redirect: no window manager frames, moves, stacks or hides it, so it covers exactly
// the frame on every workspace and stays up whatever happens to the application's other
// windows. The 32-bit ARGB visual is the one a compositor blends with what lies below; the
// window's background pixel is its whole content, painted by the server on every map and
// exposure. No event is selected on it: nothing the window receives concerns the application.
std::unique_ptr<X11OverlayWindow> X11OverlayWindow::create(xcb_connection_t* connection, const QRectF& frame)
{
    const xcb_screen_t* screen = X11Support::defaultScreen(connection);
    const std::optional<xcb_visualid_t> visual = X11Support::argbVisual(screen);
    if (!screen || !visual)
        return nullptr;

    const xcb_colormap_t colormap = xcb_generate_id(connection);
    xcb_create_colormap(connection, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, *visual);
    const xcb_window_t window = xcb_generate_id(connection);
    const QRect rect = nativeRect(frame, connection, screen);
    // In the order of the value-mask bits: background pixel, border pixel, override-redirect,
    // colormap. A window of another depth than its parent needs its own border and colormap.
    const std::array<uint32_t, 4> values { blackPixel(0.0f), 0u, 1u, colormap };
    const bool made = X11Support::succeeded(connection,
        xcb_create_window_checked(connection, 32, window, screen->root, static_cast<int16_t>(rect.x()),
            static_cast<int16_t>(rect.y()), static_cast<uint16_t>(std::max(rect.width(), 1)),
            static_cast<uint16_t>(std::max(rect.height(), 1)), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, *visual,
            XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values.data()));
    if (!made) {
        xcb_free_colormap(connection, colormap);
        return nullptr;
    }
    std::unique_ptr<X11OverlayWindow> overlay(new X11OverlayWindow(connection, window, colormap));
    overlay->m_native = rect;
    overlay->m_pixel = values[0];
    overlay->m_screenDrawn = X11ScreenDrawn::create(connection, screen->root);
    overlay->applyWindowRoles();
    return overlay;
}

X11OverlayWindow::X11OverlayWindow(xcb_connection_t* connection, xcb_window_t window, xcb_colormap_t colormap)
    : m_connection(connection)
    , m_window(window)
    , m_colormap(colormap)
    , m_pacer([this] { return drawOpacity(); }, &FramePacer::primaryScreenFrame)
{
    // A redraw costs the X server the fill of the window and the compositor's new picture of
    // the whole screen; a software server spends a tenth of a frame on it for a small screen and
    // a third for a large one. Held to a tenth of the server's time, the darkening leaves the
    // rest to the programs; a server that draws on a GPU spends next to nothing and keeps one
    // redraw a frame. Where the server's time cannot be read, it gets one a frame.
    m_serverCpu = PeerCpuTime::open(xcb_get_file_descriptor(connection));
    if (m_serverCpu)
        m_pacer.limitServerShare(0.1, [this] { return m_serverCpu->spent(); });
}

X11OverlayWindow::~X11OverlayWindow()
{
    dropFence();
    xcb_destroy_window(m_connection, m_window);
    xcb_free_colormap(m_connection, m_colormap);
    xcb_flush(m_connection);
}

// The empty input shape sends every pointer event to the window below; the input hint set to
// false keeps focus-giving window managers and pagers from ever focusing it. The rest mostly
// speaks to taskbars, pagers and compositors: the dock type is the one that compositor rules
// customarily exempt from shadows, blur and rounded corners, which spread over a full-screen
// window would change the whole picture; bypass-compositor 2 asks the compositor never to
// unredirect it (unredirected, the translucent window would turn opaque). The name and class
// are what users match in compositor rules.
void X11OverlayWindow::applyWindowRoles()
{
    xcb_connection_t* connection = m_connection;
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

void X11OverlayWindow::setFrame(const QRectF& frame)
{
    m_native = nativeRect(frame, m_connection, X11Support::defaultScreen(m_connection));
    const std::array<uint32_t, 4> values { static_cast<uint32_t>(m_native.x()), static_cast<uint32_t>(m_native.y()),
        static_cast<uint32_t>(std::max(m_native.width(), 1)), static_cast<uint32_t>(std::max(m_native.height(), 1)) };
    xcb_configure_window(m_connection, m_window,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values.data());
    xcb_flush(m_connection);
}

void X11OverlayWindow::show()
{
    // A change waiting for the next frame is cheap while the window is unmapped, and the map
    // must show the opacity as it is now.
    const bool mapping = !m_mapped;
    if (mapping)
        drawOpacity();
    m_mapped = true;
    // Override-redirect windows stack in the order they were last raised: ordering front puts
    // it above whatever was mapped or raised since. Raised before it is mapped, it never shows
    // below anything.
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    if (mapping)
        xcb_map_window(m_connection, m_window);
    xcb_flush(m_connection);
}

void X11OverlayWindow::hide()
{
    m_pacer.cancel();
    dropFence();
    if (!m_mapped)
        return;
    m_mapped = false;
    xcb_unmap_window(m_connection, m_window);
    // The unmap must have reached the server before whatever darkens next (the ramps, on
    // another connection) changes the screen.
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void X11OverlayWindow::setOpacity(float opacity)
{
    if (opacity == m_opacity)
        return;
    m_opacity = opacity;
    // Each redraw costs the X server a fill of every pixel of the window and the compositor a
    // new picture of the whole screen: a few milliseconds each at 2560×1600 without a GPU.
    if (m_mapped)
        m_pacer.request();
    else
        m_pacer.drawNow();
}

bool X11OverlayWindow::drawOpacity()
{
    const uint32_t pixel = blackPixel(m_opacity);
    if (pixel == m_pixel)
        return false;
    m_pixel = pixel;
    // The new background is the whole new content: an unmapped window shows it when it is next
    // mapped, a mapped one once the server has cleared it to the background (ClearArea with an
    // empty size covers the whole window). Two requests of 16 bytes each, whatever the size.
    xcb_change_window_attributes(m_connection, m_window, XCB_CW_BACK_PIXEL, &pixel);
    if (m_mapped) {
        xcb_clear_area(m_connection, 0, m_window, 0, 0, 0, 0);
        // At 2560×1600 without a GPU the fill and the compositor's new picture of the screen
        // take longer than a frame: the next redraw waits until the server is through with
        // this one, so that no change queues behind older ones.
        dropFence();
        m_fence = xcb_get_input_focus(m_connection).sequence;
        m_fenceOut = true;
        if (m_screenDrawn) {
            m_screenMissed = m_screenDrawn->drawn() ? 0 : m_screenMissed + 1;
            if (m_screenMissed == screenMissLimit)
                m_screenDrawn.reset();
            else
                m_screenDrawn->await();
        }
        m_pacer.awaitFinish([this] { return redrawDone(); });
    }
    xcb_flush(m_connection);
    return m_mapped;
}

bool X11OverlayWindow::redrawDone()
{
    if (!m_fenceOut)
        return !m_screenDrawn || m_screenDrawn->drawn();
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(m_connection, m_fence, &reply, &error) == 0)
        return false;
    std::free(reply);
    std::free(error);
    m_fenceOut = false;
    return !m_screenDrawn || m_screenDrawn->drawn();
}

void X11OverlayWindow::dropFence()
{
    if (m_fenceOut)
        xcb_discard_reply(m_connection, m_fence);
    m_fenceOut = false;
}
