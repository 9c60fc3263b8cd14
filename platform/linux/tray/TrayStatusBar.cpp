/*
 * Creates each status item on the session bus, ignoring the length.
 */
#include "TrayStatusBar.h"

#include "TrayStatusItem.h"

std::unique_ptr<StatusItem> TrayStatusBar::statusItemWithLength(double)
{
    return std::make_unique<TrayStatusItem>(QDBusConnection::sessionBus());
}
