#include "StatusBar.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>

namespace {

// The tray gets no menu of its own: a menu handed to a StatusNotifierItem tray is exported over
// D-Bus as plain entries and loses its widgets, so the slider would not show. We open it here.
class TrayStatusItem final : public StatusItem {
public:
    TrayStatusItem()
    {
        QObject::connect(&m_tray, &QSystemTrayIcon::activated, this,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context
                                 || reason == QSystemTrayIcon::DoubleClick)
                                 openMenu();
                         });
    }

    void setImage(const QIcon& image, QSize size) override
    {
        if (image.isNull()) {
            m_tray.setIcon(QIcon());
        } else {
            QIcon sized;
            for (const qreal scale : {1.0, 2.0})
                sized.addPixmap(image.pixmap(size, scale));
            m_tray.setIcon(sized);
        }
        m_tray.show();
    }

    void setMenu(QMenu* menu) override
    {
        m_menu = menu;
        m_tray.show();
    }

    void setHighlightMode(bool) override {}

    QMenu* menu() const override { return m_menu; }

private:
    void openMenu()
    {
        QMenu* menu = m_menu;
        if (!menu)
            return;
        if (menu->isVisible()) {
            menu->close();
            return;
        }
        const QRect icon = m_tray.geometry();
        const QSize menuSize = menu->sizeHint();
        QPoint at = QCursor::pos();
        if (icon.isValid() && !icon.isEmpty()) {
            const QScreen* screen = QGuiApplication::screenAt(icon.center());
            const QRect area = screen ? screen->availableGeometry() : QRect();
            // Below the icon on a top panel, above it on a bottom one.
            const bool roomBelow = !area.isValid() || icon.bottom() + menuSize.height() <= area.bottom();
            at = roomBelow ? icon.bottomLeft() + QPoint(0, 1) : icon.topLeft() - QPoint(0, menuSize.height());
        }
        // QMenu::popup keeps the menu on the screen it opens on.
        menu->popup(at);
    }

    QSystemTrayIcon m_tray;
    QPointer<QMenu> m_menu;
};

} // namespace

std::unique_ptr<StatusItem> TrayStatusBar::statusItemWithLength(double)
{
    return std::make_unique<TrayStatusItem>();
}
