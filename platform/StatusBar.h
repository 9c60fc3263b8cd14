#pragma once

#include <QIcon>
#include <QObject>
#include <QSize>

#include <memory>

class QMenu;

// An item of the desktop's status area (the system tray): an icon that opens a menu.
// Main thread only.
class StatusItem : public QObject {
    Q_OBJECT

public:
    ~StatusItem() override = default;

    // The icon shown, drawn at `size` device-independent pixels. A null icon shows nothing but
    // the item still opens its menu.
    virtual void setImage(const QIcon& image, QSize size) = 0;

    // The menu opened when the item is activated (left or right click). The item opens it itself,
    // at the item's place or else at the pointer, kept on screen. The menu is not owned.
    virtual void setMenu(QMenu* menu) = 0;

    // Whether the item is drawn highlighted while its menu is open, where the desktop can.
    virtual void setHighlightMode(bool highlight) = 0;

    // The menu set with setMenu, or null.
    virtual QMenu* menu() const = 0;
};

// The desktop's status area. Where none exists the items it makes show nothing and the program
// runs on without them.
class StatusBar {
public:
    // The width the bar chooses, as square as the bar is thick.
    static constexpr double squareLength = -2.0;

    virtual ~StatusBar() = default;

    // A new item of the given length (squareLength: the bar's thickness). Never null.
    virtual std::unique_ptr<StatusItem> statusItemWithLength(double length) = 0;
};

// The system tray through QSystemTrayIcon (StatusNotifierItem over D-Bus or XEmbed, whichever
// the desktop offers).
class TrayStatusBar final : public StatusBar {
public:
    std::unique_ptr<StatusItem> statusItemWithLength(double length) override;
};
