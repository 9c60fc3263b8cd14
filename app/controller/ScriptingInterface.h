#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QTimer>

#include <optional>

class SolvaneAppDelegate;

// The program's object on the session bus (see BusInterface.h for what it offers). Every call is
// served on the main thread, where the controller lives, and a level written here goes the way
// of every level change: the slider's value, then sliderChanged.
//
// Implemented by hand rather than through Qt's adaptors so that a refused property write can
// answer with its own error name. The session bus admits only the user's own connections.
class ScriptingInterface final : public QDBusVirtualObject {
    Q_OBJECT

public:
    explicit ScriptingInterface(SolvaneAppDelegate& controller);

    // Exports the object on `connection`; false when the path is taken or there is no bus.
    bool exportOn(QDBusConnection connection);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void levelApplied(float level);
    void sendLevel(double level);
    QDBusMessage handleProperties(const QDBusMessage& message);

    SolvaneAppDelegate& m_controller;
    QDBusConnection m_connection { QString() };
    // PropertiesChanged goes out at most once a frame: the first change at once, the last of the
    // changes within the frame at its end.
    QTimer m_frame;
    std::optional<double> m_unsentLevel;
};
