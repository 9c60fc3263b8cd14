#include "TrayStatusItem.h"

#include "BuildInfo.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidgetAction>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {
constexpr int qtWheelNotch = 120;
// Below this a delta is a count of notches (hosts that send 1 per notch), not a part of one.
constexpr int notchCountLimit = qtWheelNotch / 10;

// WORKAROUND: a click on the tray icon while the slider menu is open first closes the menu (the
// press outside a popup), and the host then reports the same click as Activate. Within this
// time after a press closed the menu, an Activate is that click and must not open it again.
constexpr qint64 closingClickMilliseconds = 300;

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

void popUp(QMenu& menu, QPoint at)
{
    menu.ensurePolished();
    menu.popup(TrayStatusItem::popupPosition(at, menu.sizeHint(), availableAreaAt(at)));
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
    connect(&m_item, &StatusNotifierItem::scrollRequested, this, [this](int delta, Qt::Orientation orientation) {
        if (orientation != Qt::Vertical)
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
    m_item.setToolTip(title, text);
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
    if (y + size.height() > area.bottom() + 1)
        y -= size.height();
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
        connect(m_xembed.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context
                && reason != QSystemTrayIcon::DoubleClick)
                return;
            const QRect icon = m_xembed->geometry();
            std::optional<QPoint> at;
            if (icon.isValid() && !icon.isEmpty()) {
                const QRect area = availableAreaAt(icon.center());
                const int menuHeight = m_menu ? m_menu->sizeHint().height() : 0;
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
    if (m_image.isNull()) {
        m_xembed->setIcon(QIcon());
    } else {
        QIcon sized;
        for (const qreal scale : { 1.0, 2.0 })
            sized.addPixmap(m_image.pixmap(m_imageSize, scale));
        m_xembed->setIcon(sized);
    }
    m_xembed->setToolTip(m_toolTipText.isEmpty() ? m_toolTipTitle
                                                 : m_toolTipTitle + QStringLiteral(" — ") + m_toolTipText);
    if (m_xembedWanted)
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
    popUp(*menu, at.value_or(QCursor::pos()));
}

void TrayStatusItem::openContextMenu(std::optional<QPoint> at)
{
    if (m_contextMenu.isVisible())
        return;
    popUp(m_contextMenu, at.value_or(QCursor::pos()));
}
