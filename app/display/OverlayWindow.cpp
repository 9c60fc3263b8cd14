#include "OverlayWindow.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>

#include <xcb/xcb.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// The X connection when running on the xcb platform, else null.
xcb_connection_t* x11Connection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    const auto length = static_cast<uint16_t>(std::char_traits<char>::length(name));
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, length, name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
    std::free(reply);
    return atom;
}

// The screen whose compositing-manager selection counts: the default screen of the display, as
// xcb_connect reads it from DISPLAY (":0.1" is screen 1).
int defaultScreenNumber()
{
    int display = 0;
    int screen = 0;
    char* host = nullptr;
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0)
        screen = 0;
    std::free(host);
    return screen;
}

// The owner of _NET_WM_CM_S<screen>, the selection a compositing manager holds while it runs.
xcb_window_t compositorSelectionOwner(xcb_connection_t* connection)
{
    // The application keeps one X connection for its whole life, so the atom is looked up once.
    static const xcb_atom_t selection = internAtom(
        connection, ("_NET_WM_CM_S" + std::to_string(defaultScreenNumber())).c_str());
    if (selection == XCB_ATOM_NONE)
        return XCB_NONE;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const xcb_window_t owner = reply ? reply->owner : xcb_window_t { XCB_NONE };
    std::free(reply);
    return owner;
}

// Sends a checked request and collects its error, so that a failure never reaches Qt's error
// handler (which would only log it); the callers have nothing better to do on failure.
bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie)
{
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    const bool ok = error == nullptr;
    std::free(error);
    return ok;
}

void setAtomList(xcb_connection_t* connection, xcb_window_t window, const char* property,
                 std::initializer_list<const char*> values)
{
    std::array<xcb_atom_t, 8> atoms {};
    uint32_t count = 0;
    for (const char* value : values)
        atoms.at(count++) = internAtom(connection, value);
    (void)succeeded(connection,
                    xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, window,
                                                internAtom(connection, property), XCB_ATOM_ATOM,
                                                32, count, atoms.data()));
}

void setCardinal(xcb_connection_t* connection, xcb_window_t window, const char* property,
                 uint32_t value)
{
    (void)succeeded(connection,
                    xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, window,
                                                internAtom(connection, property),
                                                XCB_ATOM_CARDINAL, 32, 1, &value));
}

} // namespace

std::unique_ptr<OverlayWindow> OverlayWindow::windowWithFrame(const QRectF& frame)
{
    return std::unique_ptr<OverlayWindow>(new OverlayWindow(frame));
}

// Override-redirect (X11BypassWindowManagerHint): no window manager frames, moves, stacks or
// hides it, so it covers exactly the frame on every workspace and stays up whatever happens to
// the application's other windows. WindowTransparentForInput gives it an empty X input shape, so
// every pointer event goes to the window below; WindowDoesNotAcceptFocus and
// WA_ShowWithoutActivating keep it from ever taking the input focus.
OverlayWindow::OverlayWindow(const QRectF& frame)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint
                           | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint
                           | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus)
{
    // Before the native window exists: it selects the 32-bit ARGB visual that a compositor
    // blends with what lies below.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_QuitOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    // Exempt from hiding the application (hideApplication() skips windows marked so).
    setProperty("canHide", false);
    // A name users can match in compositor rules (shadow, blur and fade exclusions).
    setWindowTitle(QStringLiteral("Solvane dimming overlay"));
    setGeometry(frame.toAlignedRect());

    // WORKAROUND: Qt closes an open popup (the status menu, while the user drags its slider) when
    // another window of the application is mapped. So the overlay is mapped before any popup
    // opens and stays mapped until the last one has closed; ordering it out meanwhile only
    // clears it, and ordering it front only raises it.
    qApp->installEventFilter(this);

    if (x11Connection()) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        // Creates the native window now; its WinIdChange gives it its roles before any mapping.
        winId();
    }
}

OverlayWindow::~OverlayWindow() = default;

void OverlayWindow::makeKeyAndOrderFront()
{
    if (!watchCompositor()) {
        m_orderedFront = false;
        hide();
        return;
    }
    if (!m_orderedFront) {
        m_orderedFront = true;
        // A window held mapped for a popup drew nothing so far.
        update();
    }
    show();
    // Override-redirect windows stack in the order they were last raised: ordering front puts it
    // above whatever was mapped or raised since. (Only X11 has a stack to climb; other platforms
    // merely warn.)
    if (x11Connection())
        raise();
}

void OverlayWindow::orderOut()
{
    if (!m_orderedFront && !isVisible())
        return;
    m_orderedFront = false;
    if (QApplication::activePopupWidget())
        update();
    else
        hide();
}

bool OverlayWindow::isOverlayVisible() const
{
    return m_orderedFront && isVisible();
}

bool OverlayWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Show arrives before the popup is mapped, Hide once it is unmapped.
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
        const auto* widget = qobject_cast<const QWidget*>(watched);
        if (widget && widget != this && widget->isWindow() && widget->windowType() == Qt::Popup) {
            if (event->type() == QEvent::Show)
                holdForPopup();
            else
                QTimer::singleShot(0, this, &OverlayWindow::releaseAfterPopup);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void OverlayWindow::holdForPopup()
{
    if (isVisible() || !watchCompositor())
        return;
    show();
}

void OverlayWindow::releaseAfterPopup()
{
    if (!m_orderedFront && isVisible() && !QApplication::activePopupWidget())
        hide();
}

void OverlayWindow::makeContentViewFirstResponder()
{
    // On a window that is not active this only records the focus widget for the day the window
    // would be activated, which never comes: nothing is requested from the window system.
    setFocus(Qt::OtherFocusReason);
}

void OverlayWindow::setLayerOpacity(float opacity)
{
    if (opacity == m_layerOpacity)
        return;
    m_layerOpacity = opacity;
    update();
}

float OverlayWindow::layerOpacity() const
{
    return m_layerOpacity;
}

bool OverlayWindow::compositingAvailable()
{
    xcb_connection_t* connection = x11Connection();
    return !connection || compositorSelectionOwner(connection) != XCB_NONE;
}

bool OverlayWindow::event(QEvent* event)
{
    // Qt sets its own window type whenever it (re)creates the native window; ours must win.
    if (event->type() == QEvent::WinIdChange && x11Connection())
        applyWindowRoles();
    return QWidget::event(event);
}

void OverlayWindow::paintEvent(QPaintEvent* event)
{
    // One fill replaces every pixel (Source, no blending with the cleared backing store). The
    // window's visual is premultiplied ARGB, and black premultiplied at alpha a is (0, 0, 0, a):
    // the compositor shows what lies below at (1 - a). 8-bit alpha: opacity 0.45 gives 115/255.
    const float clamped = m_orderedFront ? std::fmin(std::fmax(m_layerOpacity, 0.0f), 1.0f) : 0.0f;
    const auto alpha = static_cast<int>(std::lround(255.0f * clamped));
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(event->rect(), QColor(0, 0, 0, alpha));
}

bool OverlayWindow::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (m_compositorWindow == 0 || eventType != "xcb_generic_event_t")
        return false;
    const auto* generic = static_cast<const xcb_generic_event_t*>(message);
    if ((generic->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
        return false;
    const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(generic);
    if (destroyed->window == m_compositorWindow) {
        // The compositor is gone: from now on the X server would draw this ARGB window as
        // opaque black over the whole desktop.
        m_compositorWindow = 0;
        hide();
    }
    return false;
}

bool OverlayWindow::watchCompositor()
{
    xcb_connection_t* connection = x11Connection();
    if (!connection)
        return true;
    const xcb_window_t owner = compositorSelectionOwner(connection);
    if (owner == XCB_NONE) {
        m_compositorWindow = 0;
        return false;
    }
    if (owner == m_compositorWindow)
        return true;
    // The selection window lives as long as the compositor holds the selection; its
    // DestroyNotify is the earliest news of the compositor's exit. A BadWindow here means it has
    // just gone.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (!succeeded(connection, xcb_change_window_attributes_checked(connection, owner,
                                                                    XCB_CW_EVENT_MASK, &mask))) {
        m_compositorWindow = 0;
        return false;
    }
    m_compositorWindow = owner;
    return true;
}

// Window-manager hints. An override-redirect window is outside every window manager's reach, so
// these mostly speak to taskbars, pagers and compositors: the dock type is the one that
// compositor rules customarily exempt from shadows, blur and rounded corners, which spread over
// a full-screen window would change the whole picture; bypass-compositor 2 asks the compositor
// never to unredirect it (unredirected, the translucent window would turn opaque).
void OverlayWindow::applyWindowRoles()
{
    xcb_connection_t* connection = x11Connection();
    const auto window = static_cast<xcb_window_t>(internalWinId());
    if (!connection || window == XCB_NONE)
        return;
    setAtomList(connection, window, "_NET_WM_WINDOW_TYPE", { "_NET_WM_WINDOW_TYPE_DOCK" });
    setAtomList(connection, window, "_NET_WM_STATE",
                { "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                  "_NET_WM_STATE_SKIP_PAGER" });
    setCardinal(connection, window, "_NET_WM_DESKTOP", 0xFFFFFFFFu);
    setCardinal(connection, window, "_NET_WM_BYPASS_COMPOSITOR", 2u);
}
