/*
 * Lets a test reach the item that other code asked the bar for. The caller owns the item, while
 * the bar remembers the latest one, through which the test reads back the image, menu and tooltip
 * last set.
 */
#pragma once

#include "StatusBar.h"

#include <QMenu>
#include <QPointer>

// A status bar that shows nothing and remembers what its items were given.
class FakeStatusItem final : public StatusItem {
    Q_OBJECT

public:
    void setImage(const QIcon& image, QSize size) override;
    void setMenu(QMenu* menu) override;
    void setHighlightMode(bool highlight) override;
    QMenu* menu() const override { return m_menu; }
    void setToolTip(const QString& title, const QString& text) override;

    QString toolTipTitle() const { return m_toolTipTitle; }
    QString toolTipText() const { return m_toolTipText; }
    QIcon image() const { return m_image; }
    QSize imageSize() const { return m_imageSize; }
    bool highlightMode() const { return m_highlight; }

private:
    QIcon m_image;
    QSize m_imageSize;
    bool m_highlight = false;
    // Not owned; becomes null when the menu is destroyed, so menu() does not return a dangling
    // pointer.
    QPointer<QMenu> m_menu;
    QString m_toolTipTitle;
    QString m_toolTipText;
};

class FakeStatusBar final : public StatusBar {
public:
    std::unique_ptr<StatusItem> statusItemWithLength(double length) override;

    // The last item made, or null.
    FakeStatusItem* lastItem() const { return m_last; }
    double lastLength() const { return m_lastLength; }
    int itemsMade() const { return m_itemsMade; }

private:
    // Becomes null when the owner destroys the item; the length and the count below keep their
    // values.
    QPointer<FakeStatusItem> m_last;
    double m_lastLength = 0.0;
    int m_itemsMade = 0;
};
