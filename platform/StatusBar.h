#pragma once

#include <QIcon>
#include <QObject>
#include <QSize>
#include <QString>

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

    // The menu opened when the item is activated (left click). The item opens it itself, at the
    // item's place or at the position the desktop gives, else at the pointer, kept on the screen
    // that holds that place; activating the item while the menu is open closes it. Where the
    // desktop draws a menu of its own (right click on a D-Bus tray), that one lists "Show Slider"
    // (opens this menu) followed by this menu's plain command entries, which it triggers as this
    // menu does; widget entries and separators are left out. The menu is not owned.
    virtual void setMenu(QMenu* menu) = 0;

    // Whether the item is drawn highlighted while its menu is open, where the desktop can.
    virtual void setHighlightMode(bool highlight) = 0;

    // The menu set with setMenu, or null.
    virtual QMenu* menu() const = 0;

    // What the desktop shows when the pointer rests on the item: a title (the program's name)
    // and a line of text. Empty strings show no tooltip where the desktop allows.
    virtual void setToolTip(const QString& title, const QString& text) = 0;

signals:
    // The scroll wheel was turned over the item by `notches` whole notches: positive away from
    // the user (up), negative towards. Horizontal scrolling is not reported.
    void scrolled(int notches);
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
