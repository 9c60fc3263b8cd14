#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include "OncePerFrame.h"

#include <optional>

// One picture of a tray icon as the StatusNotifierItem protocol carries it: width, height and
// the pixels as ARGB32 in network byte order (a(iiay) in a list of them).
struct StatusNotifierImage {
    int width = 0;
    int height = 0;
    QByteArray pixels;
};
using StatusNotifierImageList = QList<StatusNotifierImage>;

// The ToolTip property: (s icon name, a(iiay) icon pixmap, s title, s text).
struct StatusNotifierToolTip {
    QString iconName;
    StatusNotifierImageList iconPixmap;
    QString title;
    QString text;
};

Q_DECLARE_METATYPE(StatusNotifierImage)
Q_DECLARE_METATYPE(StatusNotifierToolTip)

QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierImage& image);
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierImage& image);
QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierToolTip& toolTip);

// The org.kde.StatusNotifierItem object a tray host reads and calls: our tray icon on desktops
// whose panels speak the D-Bus tray (KDE, Xfce, LXQt, Cinnamon, GNOME's AppIndicator extension,
// swaybar). It only describes the icon and relays the host's calls as Qt signals; it opens no
// window itself and decides nothing. Export it with exportOn(); main thread only.
class StatusNotifierItem final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")

    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(StatusNotifierImageList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ emptyName)
    Q_PROPERTY(StatusNotifierImageList OverlayIconPixmap READ noPixmap)
    Q_PROPERTY(QString AttentionIconName READ emptyName)
    Q_PROPERTY(StatusNotifierImageList AttentionIconPixmap READ noPixmap)
    Q_PROPERTY(QString AttentionMovieName READ emptyName)
    Q_PROPERTY(StatusNotifierToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    // The object path hosts look for when an item registers with a bus name.
    static constexpr char objectPath[] = "/StatusNotifierItem";
    // The sizes of IconPixmap, in pixels: what panels of 16 to 48 px draw without scaling.
    static constexpr int pixmapSizes[] = { 16, 22, 32, 48 };

    // `id` is both Id and Title; `menuPath` the exported com.canonical.dbusmenu object.
    StatusNotifierItem(QString id, QDBusObjectPath menuPath, QObject* parent = nullptr);

    // Exports the object at objectPath on `connection`; false when the path is taken or the
    // connection is not connected.
    bool exportOn(QDBusConnection& connection);

    // The theme icon hosts look up first (IconName), and the picture behind IconPixmap, drawn at
    // every size of pixmapSizes. Each change emits NewIcon. Hosts that get an icon name draw the
    // theme icon and ignore the pixmaps, and draw nothing when the theme lacks it (LXQt does so):
    // the name is given only where the icon theme has it.
    void setIcon(const QString& themeName, const QIcon& picture);
    // The tooltip's title and text, read from now on; when it changes NewToolTip goes out, at
    // most once a frame (the hosts read the whole tooltip again at each).
    void setToolTip(const QString& title, const QString& text);

    QString category() const { return QStringLiteral("Hardware"); }
    QString id() const { return m_id; }
    QString title() const { return m_id; }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString iconThemePath() const { return QString(); }
    // Looked up in the icon theme at the first read after setIcon: the lookup reads the theme's
    // directories, which a session without a host never needs.
    QString iconName() const;
    // Drawn at the first read after setIcon: a session whose host takes the icon name, or with
    // no host at all, never draws them.
    StatusNotifierImageList iconPixmap() const;
    QString emptyName() const { return QString(); }
    StatusNotifierImageList noPixmap() const { return {}; }
    StatusNotifierToolTip toolTip() const;
    // The primary action opens a window of our own (the slider), not the exported menu.
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const { return m_menuPath; }

    // The pixels of `image` as the protocol wants them: ARGB32, not premultiplied, each pixel
    // in network byte order.
    static StatusNotifierImage toProtocolImage(const QImage& image);

public slots:
    // The host's calls. (x, y) is a position in global screen coordinates where the host has
    // one, (0, 0) where it has none.
    Q_SCRIPTABLE void Activate(int x, int y);
    Q_SCRIPTABLE void SecondaryActivate(int x, int y);
    Q_SCRIPTABLE void ContextMenu(int x, int y);
    // `delta` in the host's units (120 or 1 per wheel notch); `orientation` "vertical" or
    // "horizontal", in any case.
    Q_SCRIPTABLE void Scroll(int delta, const QString& orientation);

signals:
    // The protocol's change notifications.
    Q_SCRIPTABLE void NewTitle();
    Q_SCRIPTABLE void NewIcon();
    Q_SCRIPTABLE void NewAttentionIcon();
    Q_SCRIPTABLE void NewOverlayIcon();
    Q_SCRIPTABLE void NewToolTip();
    Q_SCRIPTABLE void NewStatus(const QString& status);

    // The host's calls relayed to the program, unchanged.
    void activateRequested(int x, int y);
    void secondaryActivateRequested(int x, int y);
    void contextMenuRequested(int x, int y);
    // Plain types only: the D-Bus export looks at every signal of the object.
    void scrollRequested(int delta, bool horizontal);

private:
    QString m_id;
    QDBusObjectPath m_menuPath;
    QString m_iconName;
    mutable std::optional<QString> m_installedIconName;
    QIcon m_picture;
    mutable std::optional<StatusNotifierImageList> m_pixmaps;
    QString m_toolTipTitle;
    QString m_toolTipText;
    OncePerFrame m_toolTipChanges;
};
