/*
 * Describes one tray icon to D-Bus hosts and turns their calls into Qt signals. Setters store the
 * new state and announce the change, and a host then reads the properties back, which is when the
 * icon name lookup and the pixmaps are worked out and cached. The stream operators define how the
 * picture and tooltip structs travel in those replies, and the constructor registers them with
 * QtDBus before exportOn() can publish the object.
 */
#include "StatusNotifierItem.h"

#include <QDBusMetaType>
#include <QImage>
#include <QtEndian>

#include <utility>

namespace {
void registerTypes()
{
    // A function-local static, so the registration runs once per process however many items are
    // made.
    static const bool registered = [] {
        qDBusRegisterMetaType<StatusNotifierImage>();
        qDBusRegisterMetaType<StatusNotifierImageList>();
        qDBusRegisterMetaType<StatusNotifierToolTip>();
        qRegisterMetaType<StatusNotifierImageList>("StatusNotifierImageList");
        return true;
    }();
    (void)registered;
}
} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierImage& image)
{
    argument.beginStructure();
    // The order of the fields is the wire signature (iiay); operator>> must read them in the same
    // order.
    argument << image.width << image.height << image.pixels;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierImage& image)
{
    argument.beginStructure();
    argument >> image.width >> image.height >> image.pixels;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierToolTip& toolTip)
{
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.iconPixmap << toolTip.title << toolTip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierToolTip& toolTip)
{
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.iconPixmap >> toolTip.title >> toolTip.text;
    argument.endStructure();
    return argument;
}

StatusNotifierItem::StatusNotifierItem(QString id, QDBusObjectPath menuPath, QObject* parent)
    : QObject(parent)
    , m_id(std::move(id))
    , m_menuPath(std::move(menuPath))
    , m_toolTipChanges([this] { emit NewToolTip(); })
{
    registerTypes();
}

bool StatusNotifierItem::exportOn(QDBusConnection& connection)
{
    // Only members marked Q_SCRIPTABLE are exported, which keeps the activateRequested family off
    // the bus. The properties carry no such mark, hence ExportAllProperties.
    return connection.registerObject(QString::fromLatin1(objectPath), this,
                                     QDBusConnection::ExportScriptableContents
                                         | QDBusConnection::ExportAllProperties);
}

StatusNotifierImage StatusNotifierItem::toProtocolImage(const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    StatusNotifierImage out;
    out.width = argb.width();
    out.height = argb.height();
    // Four bytes a pixel, widened before the multiplication: 48 x 48 gives 9216 bytes.
    out.pixels.resize(static_cast<qsizetype>(argb.width()) * argb.height() * 4);
    auto* to = reinterpret_cast<uchar*>(out.pixels.data());
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(argb.constScanLine(y));
        // Byte order is fixed here whatever the CPU's: the pixel 0x80FF0000 is stored as 80 FF 00
        // 00.
        for (int x = 0; x < argb.width(); ++x, to += 4)
            qToBigEndian<quint32>(line[x], to);
    }
    return out;
}

void StatusNotifierItem::setIcon(const QString& themeName, const QIcon& picture)
{
    m_iconName = themeName;
    // Both caches are dropped before NewIcon goes out, so a host that reads in answer to it gets
    // the new icon.
    m_installedIconName.reset();
    m_picture = picture;
    m_pixmaps.reset();
    emit NewIcon();
}

QString StatusNotifierItem::iconName() const
{
    // An unset optional means not looked up yet; an empty string is a cached answer too, so a
    // missing theme icon is not searched for at every read.
    if (!m_installedIconName)
        m_installedIconName = !m_iconName.isEmpty() && QIcon::hasThemeIcon(m_iconName) ? m_iconName : QString();
    return *m_installedIconName;
}

StatusNotifierImageList StatusNotifierItem::iconPixmap() const
{
    if (!m_pixmaps) {
        StatusNotifierImageList pixmaps;
        if (!m_picture.isNull()) {
            for (const int size : pixmapSizes) {
                // Device pixels exactly: the host scales nothing when a size matches its panel.
                const QImage image = m_picture.pixmap(QSize(size, size), 1.0).toImage();
                // QIcon may return a pixmap smaller than asked for, so scaled() brings it to the
                // exact square. A null picture leaves the list empty, and that is cached as well.
                if (!image.isNull())
                    pixmaps.append(toProtocolImage(image.scaled(size, size)));
            }
        }
        m_pixmaps = std::move(pixmaps);
    }
    return *m_pixmaps;
}

void StatusNotifierItem::setToolTip(const QString& title, const QString& text)
{
    if (title == m_toolTipTitle && text == m_toolTipText)
        return;
    m_toolTipTitle = title;
    m_toolTipText = text;
    m_toolTipChanges.changed();
}

StatusNotifierToolTip StatusNotifierItem::toolTip() const
{
    StatusNotifierToolTip tip;
    // Goes through iconName(), so the tooltip names an icon only where the theme has it;
    // iconPixmap stays empty.
    tip.iconName = iconName();
    tip.title = m_toolTipTitle;
    tip.text = m_toolTipText;
    return tip;
}

void StatusNotifierItem::Activate(int x, int y)
{
    emit activateRequested(x, y);
}

void StatusNotifierItem::SecondaryActivate(int x, int y)
{
    emit secondaryActivateRequested(x, y);
}

void StatusNotifierItem::ContextMenu(int x, int y)
{
    emit contextMenuRequested(x, y);
}

void StatusNotifierItem::Scroll(int delta, const QString& orientation)
{
    // Any orientation other than "horizontal" counts as vertical.
    emit scrollRequested(delta, orientation.compare(QLatin1String("horizontal"), Qt::CaseInsensitive) == 0);
}
