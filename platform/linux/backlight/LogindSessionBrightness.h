#pragma once

#include "SessionBrightness.h"

#include <QDBusConnection>
#include <QDBusPendingCall>

#include <chrono>
#include <mutex>
#include <optional>

// systemd-logind's SetBrightness on the caller's own session
// (/org/freedesktop/login1/session/auto). logind lets the session's owner set the backlight
// without write access to sysfs; it is never asked about another session's object.
//
// The connection is made once by whoever builds this object and kept; a bus that is not
// connected fails every call at once instead of trying again. A logind that let a call go
// unanswered for the whole timeout is not waited for again until it answers: while it is silent
// one write at a time goes out without waiting, every call fails at once, and the first call
// after that write was answered waits as before. So a stuck logind costs a drag one timeout, not
// one per step.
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
    std::mutex m_mutex;
    // While logind is silent: the write sent without waiting, to learn when it answers again.
    std::optional<QDBusPendingCall> m_silentWrite;
};
