#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A dbus-daemon of our own, with a session-like policy (anyone may own any name), listening in a
// temporary directory. It stands in for the system bus: nothing on the machine's buses is touched.
// Stopped at destruction.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon runs; otherwise why it does not.
    QString error() const { return m_error; }
    QString address() const { return m_address; }

    // Stops the daemon (SIGSTOP), which then takes connections and answers nothing, or lets it go
    // on (SIGCONT).
    void setStopped(bool stopped);

    // One client connection to the bus, made on first use and kept.
    QDBusConnection connection();

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_connectionName;
    QString m_error;
};
