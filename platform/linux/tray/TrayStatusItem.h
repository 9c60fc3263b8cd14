#pragma once

#include "DBusMenu.h"
#include "StatusBar.h"
#include "StatusNotifierItem.h"
#include "StatusNotifierWatcherClient.h"

#include <QAction>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>

// The status item on a Linux desktop. It exports our own StatusNotifierItem and its dbusmenu on
// `bus` and registers it with every StatusNotifierWatcher that appears; while no tray host is
// there it shows an XEmbed icon instead (Qt's QSystemTrayIcon, which waits for an XEmbed tray
// manager by itself). At most one of the two is shown at any time, so the user never sees two
// icons, and one of them always is wherever either kind of tray exists.
//
// The slider menu is never handed to a tray: its slider is a widget, which neither protocol can
// carry, so the item opens that menu itself. Main thread only.
class TrayStatusItem final : public StatusItem {
    Q_OBJECT

public:
    // The theme icon named in IconName where the icon theme has it; the pixmaps are drawn from the
    // image set with setImage.
    static QString themeIconName();

    explicit TrayStatusItem(QDBusConnection bus);
    ~TrayStatusItem() override;

    void setImage(const QIcon& image, QSize size) override;
    void setMenu(QMenu* menu) override;
    void setHighlightMode(bool highlight) override;
    QMenu* menu() const override { return m_menu; }
    void setToolTip(const QString& title, const QString& text) override;

    // The number of whole notches in a Scroll call's `delta`, keeping what is left of a notch for
    // the next call in `remainder` (same units). Hosts send 120 per notch (Qt's wheel angle), or
    // 1 per notch: magnitudes below a tenth of 120 count as whole notches each. A change of
    // direction drops the remainder.
    static int notchesOf(int delta, int& remainder);

    // Where a popup of `size` opens for a host position `at`: its top left corner at `at`, moved
    // left and up (above the point, as for a panel at the bottom) so that it stays inside
    // `area`, the available area of the screen that holds `at`. A point outside the area lies on
    // a panel (the area leaves the panels out): the popup then lies just outside that panel,
    // never over it, on whichever edge it stands.
    static QPoint popupPosition(QPoint at, QSize size, const QRect& area);

private:
    void hostStateChanged(StatusNotifierWatcherClient::HostState state);
    void showXEmbedIcon(bool show);
    void updateXEmbedIcon();
    // Opens the slider menu at `at` (global), or at the pointer when `at` is empty. With `toggle`
    // a menu that is open, or was closed by this same click, is closed instead.
    void openSliderMenu(std::optional<QPoint> at, bool toggle);
    void openContextMenu(std::optional<QPoint> at);
    void rebuildCommandMenus();

    QDBusConnection m_bus;
    DBusMenu m_dbusMenu;
    StatusNotifierItem m_item;
    bool m_exported = false;
    std::unique_ptr<StatusNotifierWatcherClient> m_watcher;
    // Made on first use only: Qt decides once per process, when its first tray icon is made,
    // whether its icons go to a D-Bus host or to an XEmbed tray. Made while no D-Bus host is
    // there, it takes XEmbed for good, which is the only way we use it.
    std::unique_ptr<QSystemTrayIcon> m_xembed;
    bool m_xembedWanted = false;

    QPointer<QMenu> m_menu;
    QMenu m_contextMenu;
    QAction m_showSlider;
    QElapsedTimer m_sinceMenuHidden;

    QIcon m_image;
    bool m_xembedHasImage = false; // m_xembed shows m_image, rendered
    QSize m_imageSize;
    QString m_toolTipTitle;
    QString m_toolTipText;
    int m_scrollRemainder = 0;
};
