/*
 * Stores what the setters receive and makes items on request, without drawing anything.
 */
#include "FakeStatusBar.h"

#include <QMenu>

void FakeStatusItem::setImage(const QIcon& image, QSize size)
{
    m_image = image;
    m_imageSize = size;
}

void FakeStatusItem::setMenu(QMenu* menu)
{
    m_menu = menu;
}

void FakeStatusItem::setHighlightMode(bool highlight)
{
    m_highlight = highlight;
}

void FakeStatusItem::setToolTip(const QString& title, const QString& text)
{
    m_toolTipTitle = title;
    m_toolTipText = text;
}

std::unique_ptr<StatusItem> FakeStatusBar::statusItemWithLength(double length)
{
    auto item = std::make_unique<FakeStatusItem>();
    // Taken before the return hands ownership to the caller; the bar keeps only this guarded
    // pointer.
    m_last = item.get();
    m_lastLength = length;
    ++m_itemsMade;
    return item;
}
