#pragma once

#include "SessionBrightness.h"

#include <QDBusConnection>

#include <chrono>

// systemd-logind's SetBrightness on the caller's own session
// (/org/freedesktop/login1/session/auto). logind lets the session's owner set the backlight
// without write access to sysfs; it is never asked about another session's object.
//
// The connection is made once by whoever builds this object and kept; a bus that is not
// connected fails every call at once instead of trying again.
class LogindSessionBrightness final : public SessionBrightness {
public:
    // `bus` is the system bus in the program, a private bus in tests. `timeout` bounds how long
    // one call may block its caller.
    explicit LogindSessionBrightness(const QDBusConnection& bus,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(1));

    bool setBrightness(const QString& subsystem, const QString& name, std::uint32_t value) override;

private:
    QDBusConnection m_bus;
    int m_timeoutMs;
};
