#pragma once

#include "UserNotices.h"

#include <QDBusConnection>

// Notices through org.freedesktop.Notifications on the session bus, the tray looked for on the
// application's X connection and on the same bus. A bus that is not connected sends nothing
// and knows no StatusNotifierWatcher.
class DesktopUserNotices final : public UserNotices {
public:
    explicit DesktopUserNotices(QDBusConnection sessionBus);

    void notify(const QString& summary, const QString& body) override;
    bool trayHostPresent() override;

private:
    QDBusConnection m_bus;
};
