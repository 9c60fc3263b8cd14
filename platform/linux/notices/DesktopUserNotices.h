#pragma once

#include "UserNotices.h"

#include <QDBusConnection>

#include <memory>

class QDBusServiceWatcher;

// Notices through org.freedesktop.Notifications on the session bus, the tray looked for on the
// application's X connection and on the same bus, where the StatusNotifierWatcher is followed as
// it comes and goes (asked once, without waiting, then NameOwnerChanged). A bus that is not
// connected sends nothing and knows no StatusNotifierWatcher.
class DesktopUserNotices final : public UserNotices {
public:
    explicit DesktopUserNotices(QDBusConnection sessionBus);
    ~DesktopUserNotices() override;

    NoticeId notify(const QString& summary, const QString& body) override;
    void withdraw(NoticeId notice) override;
    bool trayHostPresent() override;

private:
    // What the answers of the bus, which come later, change; shared with their handlers.
    struct State;

    QDBusConnection m_bus;
    std::shared_ptr<State> m_state;
    std::unique_ptr<QDBusServiceWatcher> m_watcherWatch;
};
