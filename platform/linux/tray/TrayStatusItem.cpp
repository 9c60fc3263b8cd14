#include "TrayStatusItem.h"

#include "BuildInfo.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidgetAction>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
constexpr int qtWheelNotch = 120;
// Below this a delta is a count of notches (hosts that send 1 per notch), not a part of one.
constexpr int notchCountLimit = qtWheelNotch / 10;

// WORKAROUND: a click on the tray icon while the slider menu is open first closes the menu (the
// press outside a popup), and the host then reports the same click as Activate. Within this
// time after a press closed the menu, an Activate is that click and must not open it again.
constexpr qint64 closingClickMilliseconds = 300;

QString joinedToolTip(const QString& title, const QString& text)
{
    return text.isEmpty() ? title : title + QStringLiteral(" — ") + text;
}

std::optional<QPoint> hostPosition(int x, int y)
{
    // Hosts without a position (swaybar, some extensions) send (0, 0).
    if (x == 0 && y == 0)
        return std::nullopt;
    return QPoint(x, y);
}

QRect availableAreaAt(QPoint at)
{
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
    std::free(reply);
    return atom;
}

bool isDock(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t typeAtom, xcb_atom_t dockAtom)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, typeAtom, XCB_ATOM_ATOM, 0, 16), nullptr);
    bool dock = false;
    if (reply && reply->format == 32) {
        const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        dock = std::find(types, types + count, dockAtom) != types + count;
    }
    std::free(reply);
    return dock;
}

// Whether `frame` is a window manager's frame around a dock (KWin frames every client, panels
// too): one of its direct children is a dock window.
bool framesDock(xcb_connection_t* connection, xcb_window_t frame, xcb_atom_t typeAtom, xcb_atom_t dockAtom)
{
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, frame), nullptr);
    if (!tree)
        return false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    bool dock = false;
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !dock; ++i)
        dock = isDock(connection, children[i], typeAtom, dockAtom);
    std::free(tree);
    return dock;
}

// Whether pointer events pass through `window` everywhere: its input shape is empty, as that of
// a click-through overlay over the whole screen (the program's own dimming overlay is one, and a
// dock window at that). Such a window is not what the user clicked on.
bool passesInputThrough(xcb_connection_t* connection, xcb_window_t window)
{
    xcb_shape_get_rectangles_reply_t* reply = xcb_shape_get_rectangles_reply(
        connection, xcb_shape_get_rectangles(connection, window, XCB_SHAPE_SK_INPUT), nullptr);
    const bool empty = reply && xcb_shape_get_rectangles_rectangles_length(reply) == 0;
    std::free(reply);
    return empty;
}

// The panel (a dock window) under the global point `at`, topmost first, in X11 coordinates;
// empty when there is none or the session has no X11 connection. Windows that let every click
// through are looked through.
std::optional<QRect> dockAt(QPoint at)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return std::nullopt;
    const xcb_atom_t typeAtom = internAtom(connection, "_NET_WM_WINDOW_TYPE");
    const xcb_atom_t dockAtom = internAtom(connection, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
    if (!tree)
        return std::nullopt;
    std::optional<QRect> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && !found; --i) {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[i]), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable)
            continue;
        xcb_get_geometry_reply_t* geometry
            = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, children[i]), nullptr);
        if (!geometry)
            continue;
        const QRect rect(geometry->x, geometry->y, geometry->width, geometry->height);
        std::free(geometry);
        if (!rect.contains(at) || passesInputThrough(connection, children[i]))
            continue;
        if (isDock(connection, children[i], typeAtom, dockAtom) || framesDock(connection, children[i], typeAtom, dockAtom))
            found = rect;
        // The topmost window there covers whatever lies below it: no need to look further.
        break;
    }
    std::free(tree);
    return found;
}

// Where a popup for a host position opens: next to the point, or, where the point lies on a
// panel, just outside the panel on the side that faces the screen's middle, so that the popup
// never covers the panel and its icon. `size` is the popup's.
QPoint anchorFor(QPoint at, QSize size)
{
    const std::optional<QRect> panel = dockAt(at);
    if (!panel)
        return at;
    const QRect area = availableAreaAt(at);
    const QPoint middle = area.isValid() ? area.center() : at;
    // X11 and Qt's global coordinates differ by the device pixel ratio, which is 1 on X11
    // unless QT_SCALE_FACTOR says otherwise; the panel rectangle is taken as it is.
    if (panel->width() >= panel->height())
        return panel->center().y() <= middle.y() ? QPoint(at.x(), panel->bottom() + 1)
                                                 : QPoint(at.x(), panel->top() - size.height());
    return panel->center().x() <= middle.x() ? QPoint(panel->right() + 1, at.y())
                                             : QPoint(panel->left() - size.width(), at.y());
}

void popUp(QMenu& menu, QPoint at)
{
    menu.ensurePolished();
    const QSize size = menu.sizeHint();
    const QPoint anchor = anchorFor(at, size);
    menu.popup(TrayStatusItem::popupPosition(anchor, size, availableAreaAt(at)));
}
} // namespace

QString TrayStatusItem::themeIconName()
{
    return QString::fromLatin1(MainAppBundleIdentifier) + QStringLiteral("-symbolic");
}

TrayStatusItem::TrayStatusItem(QDBusConnection bus)
    : m_bus(std::move(bus))
    , m_item(QStringLiteral("Solvane"), QDBusObjectPath(QString::fromLatin1(DBusMenu::objectPath)))
    , m_showSlider(QObject::tr("Show &Slider"))
{
    m_showSlider.setObjectName(QStringLiteral("showSlider"));
    connect(&m_showSlider, &QAction::triggered, this, [this] { openSliderMenu(std::nullopt, false); });

    connect(&m_item, &StatusNotifierItem::activateRequested, this,
            [this](int x, int y) { openSliderMenu(hostPosition(x, y), true); });
    connect(&m_item, &StatusNotifierItem::contextMenuRequested, this,
            [this](int x, int y) { openContextMenu(hostPosition(x, y)); });
    // SecondaryActivate (the middle button) is left alone: no second action worth a click.
    connect(&m_item, &StatusNotifierItem::scrollRequested, this, [this](int delta, bool horizontal) {
        if (horizontal)
            return;
        if (const int notches = notchesOf(delta, m_scrollRemainder))
            emit scrolled(notches);
    });

    m_exported = m_bus.isConnected() && m_dbusMenu.exportOn(m_bus) && m_item.exportOn(m_bus);
    // Registered under the connection's unique name: it is ours from the first moment and can
    // never be held by another process, and watchers drop the item when the name goes away.
    m_watcher = std::make_unique<StatusNotifierWatcherClient>(
        m_exported ? m_bus : QDBusConnection(QString()), m_exported ? m_bus.baseService() : QString(), this);
    connect(m_watcher.get(), &StatusNotifierWatcherClient::hostStateChanged, this, &TrayStatusItem::hostStateChanged);
}

TrayStatusItem::~TrayStatusItem()
{
    if (m_exported) {
        m_bus.unregisterObject(QString::fromLatin1(StatusNotifierItem::objectPath));
        m_bus.unregisterObject(QString::fromLatin1(DBusMenu::objectPath));
    }
}

void TrayStatusItem::setImage(const QIcon& image, QSize size)
{
    m_image = image;
    m_imageSize = size;
    m_xembedHasImage = false;
    m_item.setIcon(themeIconName(), image);
    updateXEmbedIcon();
}

void TrayStatusItem::setMenu(QMenu* menu)
{
    if (m_menu)
        disconnect(m_menu, nullptr, this, nullptr);
    m_menu = menu;
    if (m_menu)
        connect(m_menu, &QMenu::aboutToHide, this, [this] {
            // Only a menu closed by a press (outside it) can be followed by that press's Activate.
            if (QGuiApplication::mouseButtons() != Qt::NoButton)
                m_sinceMenuHidden.start();
            else
                m_sinceMenuHidden.invalidate();
        });
    rebuildCommandMenus();
}

void TrayStatusItem::setHighlightMode(bool) {}

void TrayStatusItem::setToolTip(const QString& title, const QString& text)
{
    m_toolTipTitle = title;
    m_toolTipText = text;
    // The whole line goes into the title: some hosts (LXQt) show only the title, and one that
    // shows both would show the percentage twice.
    m_item.setToolTip(joinedToolTip(title, text), QString());
    updateXEmbedIcon();
}

int TrayStatusItem::notchesOf(int delta, int& remainder)
{
    if (delta == 0)
        return 0;
    if (std::abs(delta) < notchCountLimit) {
        remainder = 0;
        return delta;
    }
    if ((remainder < 0) != (delta < 0))
        remainder = 0;
    remainder += delta;
    const int notches = remainder / qtWheelNotch;
    remainder -= notches * qtWheelNotch;
    return notches;
}

QPoint TrayStatusItem::popupPosition(QPoint at, QSize size, const QRect& area)
{
    if (!area.isValid())
        return at;
    int x = at.x();
    int y = at.y();
    if (x + size.width() > area.right() + 1)
        x = area.right() + 1 - size.width();
    x = std::max(x, area.left());
    // A point below the area lies on a panel at the bottom: the popup's bottom edge goes to
    // the panel's top, not to the point inside it.
    if (y + size.height() > area.bottom() + 1)
        y = std::min(y, area.bottom() + 1) - size.height();
    y = std::max(y, area.top());
    return QPoint(x, y);
}

void TrayStatusItem::rebuildCommandMenus()
{
    QList<QAction*> commands { &m_showSlider };
    if (m_menu) {
        for (QAction* action : m_menu->actions())
            if (!action->isSeparator() && !qobject_cast<QWidgetAction*>(action))
                commands.append(action);
    }
    m_dbusMenu.setActions(commands);
    m_contextMenu.clear();
    m_contextMenu.addActions(commands);
}

void TrayStatusItem::hostStateChanged(StatusNotifierWatcherClient::HostState state)
{
    showXEmbedIcon(state != StatusNotifierWatcherClient::HostState::Present);
}

void TrayStatusItem::showXEmbedIcon(bool show)
{
    m_xembedWanted = show;
    if (!show) {
        if (m_xembed)
            m_xembed->hide();
        return;
    }
    if (!m_xembed) {
        m_xembed = std::make_unique<QSystemTrayIcon>();
        m_xembedHasImage = false;
        connect(m_xembed.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context
                && reason != QSystemTrayIcon::DoubleClick)
                return;
            const QRect icon = m_xembed->geometry();
            std::optional<QPoint> at;
            if (icon.isValid() && !icon.isEmpty()) {
                const QRect area = availableAreaAt(icon.center());
                const QMenu* menu = m_menu.data(); // one read of the guarded pointer
                const int menuHeight = menu ? menu->sizeHint().height() : 0;
                // Below the icon on a top panel, above it on a bottom one.
                const bool roomBelow = !area.isValid() || icon.bottom() + menuHeight <= area.bottom();
                at = roomBelow ? icon.bottomLeft() + QPoint(0, 1) : icon.topLeft();
            }
            openSliderMenu(at, true);
        });
    }
    updateXEmbedIcon();
}

void TrayStatusItem::updateXEmbedIcon()
{
    if (!m_xembed)
        return;
    // Rendered once per image: a level change only changes the tooltip.
    if (!m_xembedHasImage) {
        if (m_image.isNull()) {
            m_xembed->setIcon(QIcon());
        } else {
            QIcon sized;
            for (const qreal scale : { 1.0, 2.0 })
                sized.addPixmap(m_image.pixmap(m_imageSize, scale));
            m_xembed->setIcon(sized);
        }
        m_xembedHasImage = true;
    }
    const QString toolTip = joinedToolTip(m_toolTipTitle, m_toolTipText);
    if (m_xembed->toolTip() != toolTip)
        m_xembed->setToolTip(toolTip);
    if (m_xembedWanted && !m_xembed->isVisible())
        m_xembed->show();
}

void TrayStatusItem::openSliderMenu(std::optional<QPoint> at, bool toggle)
{
    QMenu* menu = m_menu;
    if (!menu)
        return;
    if (menu->isVisible()) {
        if (toggle)
            menu->close();
        return;
    }
    if (toggle && m_sinceMenuHidden.isValid() && m_sinceMenuHidden.elapsed() < closingClickMilliseconds)
        return;
    // The menu keeps Qt's window type for it (normal): wlroots compositors (sway) hand the
    // keyboard to an XWayland popup only when it is not typed as a menu, and without it the arrow
    // keys and Esc go to the focused Wayland window.
    popUp(*menu, at.value_or(QCursor::pos()));
}

void TrayStatusItem::openContextMenu(std::optional<QPoint> at)
{
    if (m_contextMenu.isVisible())
        return;
    popUp(m_contextMenu, at.value_or(QCursor::pos()));
}
