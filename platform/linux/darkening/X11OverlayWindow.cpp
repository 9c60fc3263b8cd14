#include "X11OverlayWindow.h"

#include "X11Support.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcbext.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Where the server shows each output that drives a CRTC now, by the output's name, in the X
// server's pixels: exactly the pixels of that screen, whatever scale Qt applies. Empty without
// RandR 1.3.
std::map<QString, QRect> outputAreas(xcb_connection_t* connection, xcb_window_t root)
{
    std::map<QString, QRect> areas;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (!randr || !randr->present)
        return areas;
    xcb_generic_error_t* error = nullptr;
    xcb_randr_get_screen_resources_current_reply_t* resources = xcb_randr_get_screen_resources_current_reply(
        connection, xcb_randr_get_screen_resources_current(connection, root), &error);
    std::free(error);
    if (!resources)
        return areas;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources);
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources);
    std::vector<xcb_randr_get_output_info_cookie_t> cookies;
    cookies.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        cookies.push_back(xcb_randr_get_output_info(connection, outputs[i], resources->config_timestamp));
    std::free(resources);
    for (const xcb_randr_get_output_info_cookie_t cookie : cookies) {
        error = nullptr;
        xcb_randr_get_output_info_reply_t* output = xcb_randr_get_output_info_reply(connection, cookie, &error);
        std::free(error);
        if (!output)
            continue;
        const QString name = QString::fromUtf8(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output)),
            xcb_randr_get_output_info_name_length(output));
        const xcb_randr_crtc_t crtc = output->crtc;
        std::free(output);
        if (crtc == XCB_NONE)
            continue;
        error = nullptr;
        xcb_randr_get_crtc_info_reply_t* info = xcb_randr_get_crtc_info_reply(
            connection, xcb_randr_get_crtc_info(connection, crtc, XCB_CURRENT_TIME), &error);
        std::free(error);
        if (!info)
            continue;
        if (info->width > 0 && info->height > 0)
            areas.emplace(name, QRect(info->x, info->y, info->width, info->height));
        std::free(info);
    }
    return areas;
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
    std::unique_ptr<X11OverlayWindow> overlay(new X11OverlayWindow(connection, window, colormap, *visual));
    overlay->m_native = rect;
    overlay->m_pixel = values[0];
    overlay->applyWindowRoles();
    return overlay;
}

X11OverlayWindow::X11OverlayWindow(
    xcb_connection_t* connection, xcb_window_t window, xcb_colormap_t colormap, xcb_visualid_t visual)
    : m_connection(connection)
    , m_window(window)
    , m_colormap(colormap)
    , m_visual(visual)
    , m_pacer([this] { return drawOpacity(); }, &FramePacer::primaryScreenFrame)
{
}

// Made at the first redraw on screen, not with the window: most starts never darken, and the
// Damage version's round trip and the server's thread list would be start-up work for nothing.
// A redraw costs the X server the fill of the window and the compositor's new picture of the
// whole screen; a software server spends a tenth of a frame on it for a small screen and a third
// for a large one. Held to a tenth of the server's time, the darkening leaves the rest to the
// programs; a server that draws on a GPU spends next to nothing and keeps one redraw a frame.
// Where the server's time cannot be read, it gets one a frame.
void X11OverlayWindow::watchServer()
{
    if (m_serverWatched)
        return;
    m_serverWatched = true;
    if (const xcb_screen_t* screen = X11Support::defaultScreen(m_connection))
        m_screenDrawn = X11ScreenDrawn::create(m_connection, screen->root);
    m_serverCpu = PeerCpuTime::open(xcb_get_file_descriptor(m_connection));
    if (m_serverCpu)
        m_pacer.limitServerShare(0.1, [this] { return m_serverCpu->spent(); });
}

X11OverlayWindow::~X11OverlayWindow()
{
    dropFence();
    // Destroying the window destroys its children.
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

    // The atoms are asked for together and the properties set without waiting for each: one
    // round trip to the server instead of two or three per property, before the first level.
    enum Atom : std::size_t {
        utf8String, netWmName, netWmPid, windowType, dock, state, above, sticky, skipTaskbar, skipPager, desktop,
        bypassCompositor, atomCount
    };
    static constexpr std::array<const char*, atomCount> atomNames { "UTF8_STRING", "_NET_WM_NAME", "_NET_WM_PID",
        "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE",
        "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_DESKTOP",
        "_NET_WM_BYPASS_COMPOSITOR" };
    const std::vector<xcb_atom_t> atoms = X11Support::internAtoms(connection, atomNames);
    const auto property = [&](xcb_atom_t name, xcb_atom_t type, uint8_t format, uint32_t length, const void* data) {
        if (name != XCB_ATOM_NONE && type != XCB_ATOM_NONE)
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, name, type, format, length, data);
    };
    const auto cardinal = [&](xcb_atom_t name, uint32_t value) { property(name, XCB_ATOM_CARDINAL, 32, 1, &value); };

    const std::string title = "Solvane dimming overlay";
    const auto titleLength = static_cast<uint32_t>(title.size());
    property(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, titleLength, title.data());
    property(atoms[netWmName], atoms[utf8String], 8, titleLength, title.data());
    const QByteArray name = QCoreApplication::applicationName().toUtf8();
    const std::string wmClass = name.toLower().toStdString() + '\0' + name.toStdString() + '\0';
    property(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, static_cast<uint32_t>(wmClass.size()), wmClass.data());
    cardinal(atoms[netWmPid], static_cast<uint32_t>(getpid()));

    property(atoms[windowType], XCB_ATOM_ATOM, 32, 1, &atoms[dock]);
    const std::array<xcb_atom_t, 4> states { atoms[above], atoms[sticky], atoms[skipTaskbar], atoms[skipPager] };
    property(atoms[state], XCB_ATOM_ATOM, 32, static_cast<uint32_t>(states.size()), states.data());
    cardinal(atoms[desktop], 0xFFFFFFFFu);
    cardinal(atoms[bypassCompositor], 2u);
}

void X11OverlayWindow::setFrame(const QRectF& frame)
{
    m_native = nativeRect(frame, m_connection, X11Support::defaultScreen(m_connection));
    const std::array<uint32_t, 4> values { static_cast<uint32_t>(m_native.x()), static_cast<uint32_t>(m_native.y()),
        static_cast<uint32_t>(std::max(m_native.width(), 1)), static_cast<uint32_t>(std::max(m_native.height(), 1)) };
    xcb_configure_window(m_connection, m_window,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values.data());
    // The frame follows every change of the screens: the outputs may have moved within it.
    placeScreenAreas();
    xcb_flush(m_connection);
}

void X11OverlayWindow::setScreenOpacity(const QString& screen, std::optional<float> opacity)
{
    const auto area = std::find_if(
        m_areas.begin(), m_areas.end(), [&](const ScreenArea& each) { return each.screen == screen; });
    if (!opacity) {
        if (area == m_areas.end())
            return;
        // The parent's pixel shows there again once the child is gone.
        destroyScreenArea(*area);
        m_areas.erase(area);
        xcb_flush(m_connection);
        return;
    }
    if (area != m_areas.end()) {
        area->opacity = *opacity;
    } else {
        m_areas.push_back({ screen, *opacity, XCB_NONE, 0 });
        placeScreenAreas();
    }
    if (m_mapped)
        m_pacer.request();
    else
        m_pacer.drawNow();
}

xcb_window_t X11OverlayWindow::screenWindow(const QString& screen) const
{
    for (const ScreenArea& area : m_areas)
        if (area.screen == screen)
            return area.window;
    return XCB_NONE;
}

// A child comes with the parent's pixel, so that making it changes nothing on screen: its own
// pixel is a redraw like any other, drawn when the pacer lets it. Its input shape is empty like
// the parent's: the parent's already lets every event through to the windows below, and so the
// child stays click-through even where a server or compositor looked at children alone.
void X11OverlayWindow::placeScreenAreas()
{
    if (m_areas.empty())
        return;
    const xcb_screen_t* screen = X11Support::defaultScreen(m_connection);
    const std::map<QString, QRect> outputs = screen ? outputAreas(m_connection, screen->root) : std::map<QString, QRect>();
    bool made = false;
    for (ScreenArea& area : m_areas) {
        const auto output = outputs.find(area.screen);
        const QRect rect
            = output == outputs.end() ? QRect() : output->second.intersected(m_native).translated(-m_native.topLeft());
        if (rect.isEmpty()) {
            destroyScreenArea(area);
            continue;
        }
        const std::array<uint32_t, 4> place { static_cast<uint32_t>(rect.x()), static_cast<uint32_t>(rect.y()),
            static_cast<uint32_t>(rect.width()), static_cast<uint32_t>(rect.height()) };
        if (area.window != XCB_NONE) {
            xcb_configure_window(m_connection, area.window,
                XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                place.data());
            continue;
        }
        area.window = xcb_generate_id(m_connection);
        area.pixel = m_pixel;
        // Background pixel, border pixel, colormap: the parent's depth and visual.
        const std::array<uint32_t, 3> values { area.pixel, 0u, m_colormap };
        xcb_create_window(m_connection, 32, area.window, m_window, static_cast<int16_t>(rect.x()),
            static_cast<int16_t>(rect.y()), static_cast<uint16_t>(rect.width()), static_cast<uint16_t>(rect.height()),
            0, XCB_WINDOW_CLASS_INPUT_OUTPUT, m_visual, XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP,
            values.data());
        xcb_shape_rectangles(m_connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
            area.window, 0, 0, 0, nullptr);
        xcb_map_window(m_connection, area.window);
        made = true;
    }
    if (made && m_mapped)
        m_pacer.request();
    else if (made)
        m_pacer.drawNow();
}

void X11OverlayWindow::destroyScreenArea(ScreenArea& area)
{
    if (area.window == XCB_NONE)
        return;
    xcb_destroy_window(m_connection, area.window);
    area.window = XCB_NONE;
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
    // The round trip is waited for only where the ramps change next (waitUntilHidden): a level
    // of the backlight range hides the window without one.
    m_fence = xcb_get_input_focus(m_connection).sequence;
    m_fenceOut = true;
    xcb_flush(m_connection);
}

void X11OverlayWindow::waitUntilHidden()
{
    if (m_mapped || !m_fenceOut)
        return;
    std::free(xcb_wait_for_reply(m_connection, m_fence, nullptr));
    m_fenceOut = false;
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
    // The new background is the whole new content: an unmapped window shows it when it is next
    // mapped, a mapped one once the server has cleared it to the background (ClearArea with an
    // empty size covers the whole window, less its children). Two requests of 16 bytes each
    // for each window whose pixel changes, whatever the size.
    const auto redraw = [this](xcb_window_t window, uint32_t* shown, uint32_t pixel) {
        if (pixel == *shown)
            return;
        *shown = pixel;
        xcb_change_window_attributes(m_connection, window, XCB_CW_BACK_PIXEL, &pixel);
        if (m_mapped)
            xcb_clear_area(m_connection, 0, window, 0, 0, 0, 0);
    };
    const bool differs = blackPixel(m_opacity) != m_pixel
        || std::any_of(m_areas.begin(), m_areas.end(), [](const ScreenArea& area) {
               return area.window != XCB_NONE && blackPixel(area.opacity) != area.pixel;
           });
    if (!differs)
        return false;
    // Before the redraw's requests, so that the compositor's picture of it is seen.
    if (m_mapped)
        watchServer();
    redraw(m_window, &m_pixel, blackPixel(m_opacity));
    for (ScreenArea& area : m_areas)
        if (area.window != XCB_NONE)
            redraw(area.window, &area.pixel, blackPixel(area.opacity));
    if (m_mapped) {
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
