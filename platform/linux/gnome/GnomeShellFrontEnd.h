#pragma once

#include "DesktopFrontEnd.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>

class QDBusMessage;

// The program's GNOME Shell extension, as the Shell reports it on its org.gnome.Shell.Extensions
// interface: asked with GetExtensionInfo whenever the Shell comes onto the bus, then followed
// through ExtensionStateChanged. All calls are asynchronous; until the first answer, and while
// no Shell is on the bus, the state is Absent.
class GnomeShellFrontEnd final : public DesktopFrontEnd {
    Q_OBJECT

public:
    // `uuid`: the extension's UUID. A bus that is not connected leaves the state Absent.
    GnomeShellFrontEnd(QDBusConnection bus, QString uuid);

    State state() const override { return m_state; }
    // EnableExtension(uuid), asynchronously; the state follows through ExtensionStateChanged.
    void turnOn() override;

private slots:
    void extensionStateChanged(const QString& uuid, const QVariantMap& info);

private:
    void askShell();
    void setState(State state);

    QDBusConnection m_bus;
    QString m_uuid;
    QDBusServiceWatcher m_watcher;
    State m_state = State::Absent;
    int m_generation = 0; // answers from an earlier Shell are dropped
};
