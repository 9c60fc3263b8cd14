#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QVariantList>

#include <vector>

class PrivateBus;

// systemd-logind as python3-dbusmock's logind template plays it, on a private bus, with the
// caller's session object /org/freedesktop/login1/session/auto and its SetBrightness method
// (which the template lacks) added. Every call is recorded. Stopped at destruction.
class MockLogind {
public:
    explicit MockLogind(PrivateBus& bus);
    ~MockLogind();

    MockLogind(const MockLogind&) = delete;
    MockLogind& operator=(const MockLogind&) = delete;

    // Empty when the mock runs with SetBrightness in place; otherwise why not.
    QString error() const { return m_error; }

    // The arguments of each SetBrightness call since the last clearCalls, in order.
    std::vector<QVariantList> setBrightnessCalls();
    void clearCalls();
    // Makes SetBrightness answer with org.freedesktop.DBus.Error.AccessDenied (as logind does
    // for a caller who does not own the session), or accept again.
    bool setRefusing(bool refusing);

private:
    QString addSetBrightness(const QString& code);

    QDBusConnection m_bus;
    QProcess m_mock;
    QString m_error;
};
